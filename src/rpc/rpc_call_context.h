#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/dispatch.h"
#include "base/intrusive_list.h"
#include "rpcheader.pb.h"
#include "security.pb.h"

namespace vesk::fs {

class RpcConnection;
class RpcProgram;
struct RpcWorkArea;

// Bytes that are kept in place while they are few, and on the heap otherwise.
template <size_t kInlineSize>
class SmallBuffer {
 public:
  // Room for `size` bytes, in place of what was there.
  std::span<uint8_t> Allocate(size_t size) {
    if (size <= kInlineSize) {
      Release();
      return {inline_, size};
    }
    heap_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    return {heap_.get(), size};
  }
  void Release() { heap_.reset(); }

 private:
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t inline_[kInlineSize];
};

// The plain values of an RpcCallContext, all of which start afresh with each frame.
struct RpcCallState {
  // Where the frame's bulk data is.
  enum States {
    HaveWholeMsg,        // In `data`, if there is any.
    WaitingForDataRead,  // Still on the socket, or with its sender in this process.
    InitiatedDataRead,   // Being read into the receiver's buffers.
    HaveData,            // With the receiver.
    CallFailed,          // Lost with the socket.
  };

  // For the program that serves the call.
  RpcProgram* program = nullptr;  // Null for a reply.
  uint16_t procedureId = 0;
  std::span<const uint8_t> decryptedMsg;  // The plain message.
  uint32_t dataLen = 0;                   // Bytes of bulk data behind the message.
  uint64_t peerInfo_ = 0;                 // The caller's address word.
  uint32_t natIp_ = 0;
  uint32_t bindingEpoch = 0;
  bool validCreds = false;  // `creds` are those of the caller's ticket.
  bool allowImpersonation = false;
  ServerKeyType keyType = ServerKey;

  // From the prefix.
  uint32_t totalLen = 0;  // The bytes behind the prefix.
  uint32_t ticketLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
  bool isSecure = false;  // The prefix is the long one.
  bool msgEncrypted = false;

  // From the header.
  uint32_t callId = 0;
  uint32_t connId = 0;
  uint32_t peerEpoch = 0;
  uint64_t sequenceNo = 0;
  bool doNotTimeout = false;

  // From validation.
  bool isAuthRequest = false;
  bool authnFailure = false;  // The ticket, or the header sealed with it, was refused.
  bool knowsSessionKey = false;

  // As received: the ticket and the header while those are validated, then the message.
  std::span<const uint8_t> msg;
  std::span<const uint8_t> data;
  States state = HaveWholeMsg;
  int sock = -1;
  RpcConnection* conn = nullptr;
  uint32_t myConnId = 0;           // `conn`'s id when the frame arrived.
  RpcWorkArea* localWA = nullptr;  // In-process: the request's work area, then the reply's.
};

// One frame that has come in: a call to serve, or a reply whose bulk data is still to be read.
//
// The frame reader fills it and hands it to the receiver, who ends it with one reply, rejection,
// release or failed read (see RpcBinding); for a reply any read ends it. The receiver may read the
// fields meant for it on any thread. `state` is the RPC thread's.
struct RpcCallContext : RpcCallState, StackNode {
  static constexpr size_t TmpAreaLen = 1536;
  static constexpr size_t VeskRpcMsgLen = 256;

  // Contexts are pooled for each RPC server. Both are thread-safe.
  static RpcCallContext* Alloc(int iid, int serverId);
  void Free();

  RpcHeader hdr;
  std::unique_ptr<Ticket> ticket;  // The one that the frame carried, unsealed.
  CredentialsMsg creds;
  SmallBuffer<TmpAreaLen> tmpArea;      // Holds `msg` and `data`.
  SmallBuffer<VeskRpcMsgLen> tmpArea2;  // Holds `decryptedMsg` when the frame is sealed.
  GlobalDispatchWA globalWA;

 private:
  struct Pool;

  explicit RpcCallContext(Pool& pool) : pool_(pool) {}

  Pool& pool_;
  bool isFree_ = false;
};

}  // namespace vesk::fs
