// The calls that a binding makes: their start, the choice of a connection, and their early end.

#include <cerrno>
#include <string>
#include <utility>

#include "base/program_id.h"
#include "base/server_address.h"
#include "base/stats.h"
#include "base/string_printf.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

// Readies a work area for a call and returns whether that is exempt from the time-out.
bool ResetForCall(RpcWorkArea* wa) {
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  wa->requestSent_ = false;
  wa->serializedMsg = {};
  wa->context = nullptr;
  wa->moreToRead = 0;
  wa->conn = nullptr;
  const bool doNotTimeout = wa->procedureId & RpcBinding::kDoNotTimeout;
  wa->procedureId &= ~RpcBinding::kDoNotTimeout;
  return doNotTimeout;
}

bool IsConnected(const RpcConnection& conn) {
  return conn.connectState_ == ConnectState::Connected;
}

bool IsAuthenticating(const RpcConnection& conn) {
  return conn.connectState_ == ConnectState::Authenticating;
}

}  // namespace

void RpcBinding::SendRequest(uint16_t programId, uint16_t procedureId,
                             const MessageLite* requestMsg, std::span<const iovec> data,
                             int timeoutSeconds, MessageLite* replyMsg,
                             CallbackFunc* releaseCallback, CallbackFunc* replyRecdCallback,
                             void* arg, RpcWorkArea* wa) {
  if (const ConnectState state = connectState_;
      state == ConnectState::Failed || state == ConnectState::Unusable) {
    if (releaseCallback) releaseCallback(arg, EPROTO);
    return replyRecdCallback(arg, EPROTO);
  }
  Prepare(wa, replyRecdCallback, arg);
  wa->programId = programId;
  wa->procedureId = procedureId;
  wa->requestMsg = requestMsg;
  wa->replyMsg = replyMsg;
  wa->iov = data;
  wa->timeoutMillis_ = static_cast<uint32_t>(timeoutSeconds) * 1000;
  wa->isAuthRequest_ = false;
  if (!IsInProcess()) return Post<&RpcBinding::NewCall>(wa);
  ResetForCall(wa);
  wa->requestSent_ = true;
  server().LocalRequest(this, wa);
}

void RpcBinding::NewCall(RpcWorkArea* wa) {
  CloseUntrustedConnections();
  wa->callBinding = this;
  wa->serverId_ = serverId_;
  wa->encryptMsg_ = secure_;
  wa->doNotTimeout_ = ResetForCall(wa);
  wa->callId = ++nextCallId_;
  rbi_.RememberWA(wa, wa->doNotTimeout_);
  ConnectToPeer(wa);
}

void RpcBinding::StartCall(RpcWorkArea* wa) {
  wa->callEpoch = epoch_;
  rbi_.calls_.SaveCallWA(wa);
  ++serverStats(iid_).rpc.callsMade;
  if (RpcTrace::EnabledForCall(wa->programId, wa->procedureId)) {
    RpcTrace::Stamped(">Rpc %s %d.%d e:%d callid:%u, in pkt %p\n",
                      FormatServerAddress(GetPeer()).c_str(), wa->programId, wa->procedureId,
                      epoch_, wa->callId, static_cast<void*>(wa));
  }
  if (wa->isAuthRequest_) return XmitAuthRequest(wa);
  XmitOnAnyConnection(wa, /*enqueueAtHead=*/false);
}

// Choosing a connection.

void RpcBinding::XmitAuthRequest(RpcWorkArea* wa) {
  Connection* chosen = nullptr;
  for (Connection& conn : connections()) {
    if (IsAuthenticating(conn) && conn.IsIdle()) chosen = &conn;
  }
  if (!chosen) return AbortCall(wa, ENOTCONN);
  chosen->Transmit(wa);
}

void RpcBinding::XmitOnAnyConnection(RpcWorkArea* wa, bool enqueueAtHead) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  enqueueAtHead ? xmitQueue_.PushFront(wa) : xmitQueue_.PushBack(wa);
  // No frame overtakes the queue. Its head may have been waiting for a connection that suits it.
  if (Connection* conn = PickConnection(*xmitQueue_.front())) conn->Transmit(xmitQueue_.PopFront());
}

// Takes the connections in turn, so that frames spread over them.
template <typename Predicate>
RpcConnection* RpcBinding::NextIdleConnection(Predicate suits) {
  const size_t count = numIps_;
  for (size_t tried = 0; tried < count; ++tried) {
    Connection& conn = peer_[nextXmitPeer_];
    nextXmitPeer_ = (nextXmitPeer_ + 1) % count;
    if (conn.IsIdle() && suits(conn)) return &conn;
  }
  return nullptr;
}

RpcConnection* RpcBinding::PickConnection(const RpcWorkArea& wa) {
  if (!secure_ || !wa.isReply_) return NextIdleConnection(IsConnected);

  // The peer can unseal a reply only on a connection that it has tied to this binding.
  Connection* known = NextIdleConnection([this](const Connection& conn) {
    return IsConnected(conn) && (numIps_ == 1 || conn.sentRequest_ || conn.knowPeerId_);
  });
  if (known || (wa.encryptMsg_ && wa.programId != ProgramId::SecureServer)) return known;
  return NextIdleConnection(
      [](const Connection& conn) { return IsConnected(conn) || IsAuthenticating(conn); });
}

// Ending a call before its time.

void RpcBinding::AbortCall(RpcWorkArea* wa, int err) {
  rbi_.calls_.Remove(wa);
  if (callQueue_.Contains(wa)) callQueue_.Remove(wa);
  if (xmitQueue_.Contains(wa)) xmitQueue_.Remove(wa);
  if (wa->state_ == RpcWorkArea::InDataRead) wa->conn->getdataWA_ = nullptr;
  if (wa->state_ != RpcWorkArea::Xmitting) return CallAllCBs(wa, err);

  Connection* conn = wa->conn;
  RpcCallContext* earlyReply = wa->responseReceived_ ? wa->context : nullptr;
  conn->xmitQ_ = nullptr;
  conn->CloseConnection(err);
  CallAllCBs(wa, err);
  if (earlyReply) ConsumeStaleOrFreeContext(earlyReply);
}

void RpcBinding::TimeoutCall(RpcWorkArea* wa) {
  if (wa->state_ == RpcWorkArea::WaitingForReply && numIps_ > 1) ReportTimeout(*wa);
  // A call that has gone out is given up at the server too: a server drops the requests of a
  // connection that has closed, so one that has not carried the call out yet never does, and a
  // copy sent after this one cannot be overtaken by it. The close comes before any copy can go,
  // since the caller's next call reaches this thread only after this step.
  const bool sent =
      wa->state_ == RpcWorkArea::WaitingForReply || wa->state_ == RpcWorkArea::InDataRead;
  Connection* sentOn = sent && !IsInProcess() ? wa->conn : nullptr;
  AbortCall(wa, ETIMEDOUT);
  if (sentOn != nullptr) sentOn->CloseConnection(ETIMEDOUT);
  if (!failAllOnTimeout_) return;
  // One at a time, since aborting one call may end others.
  while (RpcWorkArea* other = rbi_.calls_.AnyCallOf(this)) AbortCall(other, ETIMEDOUT);
}

void RpcBinding::ReportTimeout(const RpcWorkArea& wa) {
  std::string others;
  for (const Connection& conn : connections()) {
    others += StringPrintf(" %s:%u", FormatIp(conn.ip_).c_str(), port_);
  }
  RPC_TRACE(0, "Timing out request %u.%u sent to %s:%u\nOther ips are:%s\n", wa.programId,
            wa.procedureId, FormatIp(wa.conn->ip_).c_str(), port_, others.c_str());
}

}  // namespace vesk::fs
