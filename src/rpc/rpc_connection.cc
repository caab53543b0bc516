/*
 * Drives one TCP connection of a binding, from opening the socket, through authentication where
 * the binding needs it, to closing. A frame enters through Transmit or from the binding's queue,
 * stays in `xmitQ_` while it is written, and leaves it when it is complete, when its call fails or
 * when the connection closes. When the socket is full, the sending loop stops and asks the poller
 * for a write event, and NotifyReadyToWrite resumes it. That same event also reports the outcome
 * of a connect. Closing detaches the frame in progress first and runs callbacks last.
 */
#include "rpc/rpc_connection.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <utility>

#include "base/errors.h"
#include "base/server_address.h"
#include "base/stats.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"
#include "rpc/sockets.h"
#include "security.pb.h"

namespace vesk::fs {

// Opening.

int RpcConnection::Connect() {
  UniqueFd sock;
  // The connect does not block: its outcome arrives later as a write event, which
  // NotifyReadyToWrite passes to NotifyConnected while the state is Connecting.
  int err = ConnectTo(ip_, binding_->port_, /*dontBlock=*/true, &sock);
  RPC_TRACE(3, "Connect to peer %x %d, sock %d, err %d\n", ip_, binding_->port_, sock.get(), err);
  if (err == 0) {
    err = binding_->server().poller().AddSocketToConnect(sock.get(), binding_->listenPort_);
  }
  // Ownership of the descriptor moves to the connection only when the poller has taken it. After a
  // failure `sock` still owns it and closes it on return.
  if (err == 0) SetSocket(sock.release());
  connectState_ = err == 0 ? ConnectState::Connecting : ConnectState::Failed;
  return err;
}

void RpcConnection::NotifyConnected() {
  RpcBinding& binding = *binding_;
  RPC_TRACE(5, "NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n", ip_, binding.port_, sock_, 0);
  // Writability alone does not mean success, since a refused connect makes the socket writable
  // too. The socket's own result decides.
  int err = ConnectResult(sock_);
  if (err == 0) err = binding.server().poller().MarkSocketConnected(sock_, binding.listenPort_);
  if (err != 0) {
    RPC_TRACE(5, "connect failed, ip %x, port %d, sock %d, err %d\n", ip_, binding.port_, sock_,
              err);
    return CloseConnection(err);
  }
  // Has to be read before Establish, which changes the binding's state. Only the connection that
  // finds the binding still Connecting draws a new epoch and starts authentication.
  const bool first = binding.connectState_ == ConnectState::Connecting;
  // InitiateCall puts the epoch into each request, so it is renewed before authentication starts.
  if (first) binding.epoch_ = binding.rbi_.NextEpoch();
  Establish();
  if (first && binding.secure_) binding.StartAuthentication(this);
}

void RpcConnection::Adopt(int sock) {
  SetSocket(sock);
  Establish();
}

void RpcConnection::SetSocket(int sock) {
  sock_ = sock;
  // Taken afresh for each socket, because WriteGroup clears it for the rest of a socket's life
  // when splicing turns out to be unusable.
  doVmSplice_ = binding_->server().doVmSplice_;
  binding_->rbi_.AddConnectionToSocketTab(this);
}

// A secure binding is authenticated once, not for each connection.
void RpcConnection::Establish() {
  RpcBinding& binding = *binding_;
  myConnId_ = ++binding.nextConnId_;
  // Until the binding is Connected, a connection of a secure binding stops at Authenticating. In
  // that state SendFrames takes nothing from the binding's queue, so ordinary calls wait there.
  if (binding.secure_ && binding.connectState_ != ConnectState::Connected) {
    connectState_ = ConnectState::Authenticating;
    binding.connectState_ = ConnectState::Authenticating;
  } else {
    connectState_ = ConnectState::Connected;
    binding.SetConnected(this);
  }
}

// Closing.

void RpcConnection::CloseConnection(int err) {
  if (binding_->IsInProcess()) return;
  // Both work areas are detached before anything else happens, so that a callback or a nested
  // close finds the connection idle and cannot finish them a second time.
  RpcWorkArea* unwritten = std::exchange(xmitQ_, nullptr);
  RpcWorkArea* unread = std::exchange(getdataWA_, nullptr);
  // Has to come before the state changes: only a Connected connection counts here, and a second
  // close must not lower the count again.
  if (connectState_ == ConnectState::Connected) --binding_->ipsConnected_;
  // BlackList outlives the close. With Disconnect in its place, IsVacant would offer the removed
  // address for a new connect.
  if (connectState_ != ConnectState::BlackList) connectState_ = ConnectState::Disconnect;
  RPC_TRACE(2, "Closing conn %x, anon %d ipsConn %u\n", ip_, binding_->anon_.load(),
            binding_->ipsConnected_.load());
  CloseSocket();

  // Runs before ConnectionClosed, which may fail the whole binding, so that the frame is already
  // back with the binding by then.
  if (unwritten) ResendElsewhere(unwritten, err);
  binding_->ConnectionClosed(this, err);
  if (unread) RpcBinding::CallAllCBs(unread, err);
}

void RpcConnection::CloseSocket() {
  // Makes a repeated close harmless, as well as the close of a connection that never had a socket.
  if (sock_ < 0) return;
  // The table entry goes while `sock_` still holds the number; the next line sets it to -1.
  binding_->rbi_.RemoveConnectionFromSocketTab(this);
  binding_->server().RemoveSocket(std::exchange(sock_, -1));
  pipe_.ClosePipes();
  // The entry is reused for the next socket. A `sentRequest_` left true would make that socket's
  // first encrypted request use the session key instead of the ticket's key.
  corked_ = sentRequest_ = knowPeerId_ = writeNotifyEnabled_ = readNotifyDisabled_ = false;
  myConnId_ = peerConnId_ = 0;
  peerUid_.reset();
  loopbackOwner_.reset();
  sequence_ = lastSeenSequence_ = 0;
}

// For the frame that was being written when the connection closed.
void RpcConnection::ResendElsewhere(RpcWorkArea* wa, int err) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  // The reply came before the request was completely written. The call is finished with the result
  // it already has, since sending it again would run it twice.
  if (wa->responseReceived_) return RpcBinding::CallAllCBs(wa, wa->err);
  // An authentication request is not moved to another connection; its call fails with the close.
  if (wa->isAuthRequest_) return binding_->AbortCall(wa, err);
  // A request is laid out afresh, for the connection that takes it.
  wa->isReply_ ? wa->frame.Rewind() : wa->frame.Clear();
  // At the head, so that the frame keeps its place before calls that were queued after it.
  binding_->XmitOnAnyConnection(wa, /*enqueueAtHead=*/true);
}

// Sending.

void RpcConnection::Transmit(RpcWorkArea* wa) {
  Assign(wa);
  SendFrames();
}

void RpcConnection::NotifyReadyToWrite() {
  switch (connectState_) {
    case ConnectState::Connecting:
      return NotifyConnected();
    case ConnectState::Connected:
    case ConnectState::Authenticating:
      if (!IsIdle()) return SendFrames();
      RPC_TRACE(0, "\t*********** spurious write wakeup %s***********\n",
                connectState_ == ConnectState::Connected ? "" : "in authenticating state ");
      return;
    // A write event in any other state has no frame to serve, so the socket is closed.
    default:
      return CloseConnection(ENOTCONN);
  }
}

void RpcConnection::Assign(RpcWorkArea* wa) {
  if (wa->isAuthRequest_) {
    RPC_TRACE(1, ">>> xmit to %s:%d, %d.%d\n", FormatIp(ip_).c_str(), binding_->port_,
              wa->programId, wa->procedureId);
  } else {
    RPC_TRACE(1, ">>> xmit to %s:%d, pkt %p\n", FormatIp(ip_).c_str(), binding_->port_,
              static_cast<void*>(wa));
  }
  wa->state_ = RpcWorkArea::Xmitting;
  wa->conn = this;
  xmitQ_ = wa;
}

// Writes the frame in progress and then the binding's queue, for as long as the socket takes them.
void RpcConnection::SendFrames() {
  while (SendOne()) {
    // While authenticating, only the frame handed to Transmit goes out. Uncorking here pushes out
    // the last partial segment, and without the end of write notification an idle socket would
    // wake the loop again and again.
    if (connectState_ != ConnectState::Connected || binding_->xmitQueue_.empty()) {
      SetCork(false);
      return SetWriteNotify(false);
    }
    Assign(binding_->xmitQueue_.PopFront());
  }
}

// True when the connection is idle again, false when its socket is full or has been closed.
bool RpcConnection::SendOne() {
  RpcWorkArea* wa = xmitQ_;
  // An empty frame is a request not yet laid out. One that was cut short by a full socket is not
  // empty, so it continues with its old sequence number and bytes.
  if (int err = wa->frame.empty() ? InitiateCall(wa) : 0) {
    // Cleared before the abort and the close, so that CloseConnection does not send the failed
    // call again.
    xmitQ_ = nullptr;
    wa->state_ = RpcWorkArea::WaitingToXmit;
    binding_->AbortCall(wa, err);
    if (err == kErrNoTicket) CloseConnection(err);
    // Without a ticket the connection is closed and sending stops. Any other layout error costs
    // just this call, and true lets the loop go on to the next.
    return err != kErrNoTicket;
  }
  // Holds back partial segments between the groups, which go out in separate system calls.
  if (wa->frame.HasSeveralGroups()) SetCork(true);
  const int err = WriteFrame(wa->frame);
  if (err == 0) {
    FrameSent(wa);
  } else if (err == EAGAIN) {
    // The frame stays in `xmitQ_`, and the next write event resumes it.
    SetWriteNotify(true);
  } else {
    RPC_TRACE(0, "ntrw: Hard error %d, sock %d\n", err, sock_);
    CloseConnection(err);
  }
  return err == 0;
}

// Lays a request out for this connection. Returns 0 or the code with which the call fails.
int RpcConnection::InitiateCall(RpcWorkArea* wa) {
  RpcBinding& binding = *binding_;
  // Numbers are given at layout, so requests leave in rising order on this connection: the first
  // gets 1, the next 2. A request that moves to another connection gets a number from that one's
  // count.
  wa->seqNo = ++sequence_;
  wa->connId = myConnId_;

  std::shared_ptr<const TicketAndKey> ticket;
  const Key* key = nullptr;
  if (wa->encryptMsg_) {
    ticket = binding.ticket_.GetOrLoad();
    // The first frame is sealed with the key that belongs to the ticket, later ones with the
    // session key. A missing session key ends in the same error as a missing ticket.
    if (ticket) key = sentRequest_ ? binding.keys_.sessionKey() : &ticket->userkey();
    if (!key) return kErrNoTicket;
  }
  const int err = binding.FormatMsg(wa, {.isRequest = true,
                                         .doNotTimeout = wa->doNotTimeout_,
                                         .isAuthRequest = wa->isAuthRequest_,
                                         .firstRequest = !sentRequest_,
                                         .doVmSplice = doVmSplice_ && !binding.anon_,
                                         .key = key,
                                         .callId = wa->callId,
                                         .epoch = binding.epoch_,
                                         .sequenceId = wa->seqNo,
                                         .connId = myConnId_,
                                         .msg = wa->requestMsg});
  if (err == 0) serverStats(binding.iid_).rpc.bytesSent += wa->frame.size();
  // FormatMsg reports a negated code; callers here expect it positive.
  return -err;
}

// Returns 0 once all is written, else EAGAIN or another errno.
int RpcConnection::WriteFrame(OutgoingFrame& frame) {
  while (!frame.AllWritten()) {
    const ssize_t written = WriteGroup(frame.CurrentGroup());
    if (written < 0) return static_cast<int>(-written);
    // A write may take part of a group. If 3000 of 5000 bytes were taken, Advance records the
    // 3000, and the remaining 2000 follow in the next round or after the next write event.
    frame.Advance(written);
  }
  return 0;
}

// Returns the bytes written or a negated errno.
ssize_t RpcConnection::WriteGroup(const OutgoingFrame::IovecGroup& group) {
  if (group.canSplice && doVmSplice_) {
    const ssize_t moved =
        pipe_.ConnWriteViaSplice(sock_, group, MakeServerAddress(ip_, binding_->port_));
    // kUnusable means that nothing was moved, so the same group can go through sendmsg below. From
    // then on this socket no longer tries to splice.
    if (moved != SplicePipe::kUnusable) {
      serverStats(binding_->iid_).rpc.splicedBytes += moved;
      // Zero bytes moved is reported as a full socket; passed on as 0, it would keep WriteFrame
      // looping.
      return moved > 0 ? moved : -EAGAIN;
    }
    doVmSplice_ = false;
  }
  const msghdr message = {.msg_iov = const_cast<iovec*>(group.vecs.data()),
                          .msg_iovlen = group.vecs.size()};
  // A signal restarts the call, and MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead
  // of a SIGPIPE.
  const ssize_t written = TEMP_FAILURE_RETRY(sendmsg(sock_, &message, MSG_NOSIGNAL));
  return written < 0 ? -errno : written;
}

void RpcConnection::FrameSent(RpcWorkArea* wa) {
  // The connection has to be idle before any callback below runs, since a callback may start
  // another call.
  xmitQ_ = nullptr;
  sentRequest_ = true;
  if (wa->isReply_) {
    RPC_TRACE(6, "<Reply Sent %sfor %d.%d seq:%" PRIu64 " on sock %d\n",
              FormatServerAddress(binding_->GetPeer()).c_str(), wa->programId, wa->procedureId,
              wa->seqNo, sock_);
    // Nothing answers a reply, so its work area is finished as soon as it is written.
    return RpcBinding::CallAllCBs(wa, 0);
  }
  RPC_TRACE(6, "<Request Sent %sfor %d.%d seq:%" PRIu64 " on sock %d %d\n",
            FormatServerAddress(binding_->GetPeer()).c_str(), wa->programId, wa->procedureId,
            wa->seqNo, sock_, binding_->serverId_);
  wa->state_ = RpcWorkArea::WaitingForReply;
  wa->requestSent_ = true;
  // The answer can overtake the end of the request. Its callbacks were held until now, because the
  // frame was still being written from the work area.
  if (wa->responseReceived_) RpcBinding::CallAllCBs(wa, wa->err);
}

void RpcConnection::SetCork(bool corked) {
  // The system call is made only when the setting changes.
  if (std::exchange(corked_, corked) != corked) SetTcpOption(sock_, TCP_CORK, corked);
}

void RpcConnection::SetWriteNotify(bool enabled) {
  if (std::exchange(writeNotifyEnabled_, enabled) == enabled) return;
  Poller& poller = binding_->server().poller();
  // The poller call sets read and write interest together, so a socket whose reading is paused
  // must be named as such, or this would resume it.
  const bool keepRead = !readNotifyDisabled_;
  const uint16_t port = binding_->listenPort_;
  const int err = enabled ? poller.AddSocketToWrite(sock_, keepRead, port)
                          : poller.RemoveSocketFromWrite(sock_, keepRead, port);
  // Without a working notification the rest of a frame might never be sent, so a poller error ends
  // the connection.
  if (err != 0) CloseConnection(err);
}

}  // namespace vesk::fs
