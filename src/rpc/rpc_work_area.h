#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "base/dispatch.h"
#include "base/intrusive_list.h"
#include "base/messages.h"
#include "rpc/outgoing_frame.h"

namespace vesk::fs {

class RpcBinding;
class RpcConnection;
struct RpcCallContext;

// Takes the bytes of a reply to a call that has no reply message. Runs on the RPC thread.
using JavaEnvAllocCallback = void(std::span<const uint8_t> reply, void* arg);

// One asynchronous operation of the transport: a call, a reply, a read of bulk data, a close.
//
// The caller provides it and need prepare nothing. It is the transport's from the start of the
// operation until the completion callback is called, and may be reused from then on.
struct RpcWorkArea : ListNode<struct SendQueueTag>,
                     ListNode<struct CallTableTag>,
                     ListNode<struct CallTimerTag>,
                     StackNode {
  enum State {
    Invalid,          // Idle or completed.
    WaitingToXmit,    // In a binding's call queue or transmit queue.
    Xmitting,         // Being written on `conn`.
    WaitingForReply,  // Written on `conn`.
    InDataRead,       // Bulk data is being read from `conn`.
  };

  // What to send.
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  const MessageLite* requestMsg = nullptr;
  const MessageLite* responseMsg = nullptr;  // Of a reply that this side sends.
  std::span<const uint8_t> serializedMsg;    // In place of `responseMsg`.
  std::span<const iovec> iov;                // Bulk data to send, or buffers to fill.
  uint64_t timeoutMillis_ = 0;
  bool isAuthRequest_ = false;

  // Where the reply to a call goes: parsed into `replyMsg`, or else as it is to `envCB`.
  MessageLite* replyMsg = nullptr;
  JavaEnvAllocCallback* envCB = nullptr;
  void* envCBArg = nullptr;
  // Set by a caller that answers `moreToRead` with RpcBinding::GetData. For any other, bulk data
  // behind the reply is dropped and the call fails with EPROTO.
  bool readsReplyData = false;

  // After a call that succeeded: the bytes of bulk data that wait in `context`. For a reply or a
  // read, `context` is the call that it belongs to.
  uint32_t moreToRead = 0;
  RpcCallContext* context = nullptr;

  // The completion, and the queue it runs on. That of a thread without a queue is the RPC queue.
  CallbackFunc* doneCB_ = nullptr;
  void* cbarg_ = nullptr;
  uint16_t srcCpuQid_ = 0;
  uint32_t serverId_ = 0;

  // The transport's own.
  GlobalDispatchWA globalWA;
  State state_ = Invalid;
  RpcBinding* callBinding = nullptr;
  RpcConnection* conn = nullptr;
  uint32_t callId = 0;
  uint32_t callEpoch = 0;  // The binding's epoch when the call became outstanding.
  uint64_t seqNo = 0;
  uint32_t connId = 0;
  uint32_t hostIp = 0;       // Of an address removal.
  uint64_t timeoutEra_ = 0;  // The tick of the call timer at which it times out.
  int err = 0;               // The result of a call with `responseReceived_`.
  bool isReply_ = false;
  bool encryptMsg_ = false;
  bool doNotTimeout_ = false;
  bool responseReceived_ = false;  // The reply came while the request was still being written.
  // The whole request has been written, or handed to a server in this process: it may have been
  // carried out, whatever became of the reply.
  bool requestSent_ = false;
  OutgoingFrame frame;
};

using SendQueue = IntrusiveList<RpcWorkArea, SendQueueTag>;

}  // namespace vesk::fs
