#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "rpc/splice_pipe.h"

namespace vesk::fs {

class RpcBinding;
struct RpcWorkArea;

// The state of a binding or of one of its connections. The values appear in connection listings.
enum class ConnectState : uint8_t {
  Disconnect = 0,
  Connecting = 1,
  Connected = 2,
  Failed = 3,     // A binding while its calls are being failed; a connect that did not start.
  Unusable = 4,   // An anonymous binding that is closed and waits to be recycled.
  BlackList = 5,  // An address that the administrator has removed.
  Authenticating = 6,
  Local = 7,    // The binding to this process's own addresses.
  Program = 8,  // A binding to one program of this process.
};

// One address of a binding, and the TCP connection to or from it while there is one.
//
// Belongs to the RPC thread, except that the first group of fields is set before the entry is
// published and then only read.
class RpcConnection {
 public:
  // Opening and closing.

  bool IsVacant() const {
    return connectState_ == ConnectState::Disconnect || connectState_ == ConnectState::Failed;
  }
  // Starts to connect. Returns 0 or an errno.
  int Connect();
  // Takes over a socket that the peer has opened.
  void Adopt(int sock);
  // Fails the calls that wait for a reply here, and the whole binding when this was its last
  // connection. A frame that was being written is sent again on another. Works in any state.
  void CloseConnection(int err);
  // The peer has shown that it holds the session key.
  void MarkAuthenticated();

  // Sending.

  bool IsIdle() const { return xmitQ_ == nullptr; }
  // Makes `wa` the frame in progress of this idle connection and writes what the socket takes.
  void Transmit(RpcWorkArea* wa);
  // The socket has become writable.
  void NotifyReadyToWrite();

  uint32_t ip_ = 0;
  RpcBinding* binding_ = nullptr;
  bool wellKnownConnection_ = false;  // Lookups find it, and it may be connected out.

  // A caller in this process has named the address, not just a peer that called in. Any thread.
  std::atomic<bool> namedByCaller_ = false;

  ConnectState connectState_ = ConnectState::Disconnect;
  int sock_ = -1;
  uint32_t myConnId_ = 0;
  bool sentRequest_ = false;  // A whole frame has gone out, so later ones use the session key.
  bool writeNotifyEnabled_ = false;
  bool readNotifyDisabled_ = false;
  bool doVmSplice_ = false;
  RpcWorkArea* xmitQ_ = nullptr;      // The frame being written.
  RpcWorkArea* getdataWA_ = nullptr;  // The read of bulk data in progress.

  // The user whose ticket came with the first frame, when a secure peer has opened the connection.
  std::optional<uint32_t> peerUid_;
  // The owner of the peer's socket, once the kernel has told it for a loopback peer: the owner of
  // a connected socket stays the same for its life, so it is asked once. RPC thread.
  std::optional<uint32_t> loopbackOwner_;

  // Against replays.
  bool knowPeerId_ = false;
  uint32_t peerConnId_ = 0;
  uint64_t lastSeenSequence_ = 0;

 private:
  void SetSocket(int sock);
  void NotifyConnected();
  void Establish();
  void CloseSocket();
  void ResendElsewhere(RpcWorkArea* wa, int err);

  void Assign(RpcWorkArea* wa);
  void SendFrames();
  bool SendOne();
  int InitiateCall(RpcWorkArea* wa);
  int WriteFrame(OutgoingFrame& frame);
  ssize_t WriteGroup(const OutgoingFrame::IovecGroup& group);
  void FrameSent(RpcWorkArea* wa);
  void SetCork(bool corked);
  void SetWriteNotify(bool enabled);

  uint64_t sequence_ = 0;  // Of the last request.
  bool corked_ = false;
  SplicePipe pipe_;
};

}  // namespace vesk::fs
