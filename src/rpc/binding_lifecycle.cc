// How a binding connects, and what becomes of its calls when its connections close.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errors.h"
#include "base/intrusive_list.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_slabs.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

// The epoch of a binding that has been closed. One that has never connected has 0.
constexpr uint32_t kClosedEpoch = 1;

struct ConnectionWA : StackNode {
  static constexpr char kSlabName[] = "RpcConnectionWA";

  uint32_t epoch = 0;
  RpcConnection* conn = nullptr;
  GlobalDispatchWA globalWA;
};

}  // namespace

// Connecting.

// A binding that a caller has looked up may have been made by a peer that merely claimed the
// server's address. A secure call goes neither to such a peer nor over a plain connection.
void RpcBinding::CloseUntrustedConnections() {
  if (!secureWanted_ || IsInProcess()) return;
  const bool claimed = newlyClaimed_ && newlyClaimed_.exchange(false);
  if (!secure_ || (claimed && HasConnectionFromUnnamedAddress())) CloseAllConnections(ECONNRESET);
  secure_ = true;
}

bool RpcBinding::HasConnectionFromUnnamedAddress() {
  return std::ranges::any_of(connections(), [this](const Connection& conn) {
    return conn.sock_ >= 0 && !IsNamedByCaller(conn.ip_);
  });
}

bool RpcBinding::IsNamedByCaller(uint32_t ip) {
  return std::ranges::any_of(connections(), [ip](const Connection& conn) {
    return conn.ip_ == ip && conn.namedByCaller_;
  });
}

void RpcBinding::ConnectToPeer(RpcWorkArea* wa) {
  switch (connectState_) {
    case ConnectState::Connected:
      return StartCall(wa);
    case ConnectState::Disconnect:
      if (int err = StartConnecting(*wa)) {
        CloseBinding(err);
        return CallAllCBs(wa, err);
      }
      return callQueue_.PushBack(wa);
    case ConnectState::Connecting:
      return callQueue_.PushBack(wa);
    case ConnectState::Authenticating:
      return wa->isAuthRequest_ ? StartCall(wa) : callQueue_.PushBack(wa);
    case ConnectState::Failed:
    case ConnectState::BlackList:
      return CallAllCBs(wa, ENOTCONN);
    case ConnectState::Unusable:
      return CallAllCBs(wa, EADDRNOTAVAIL);
    case ConnectState::Local:
    case ConnectState::Program:
      return server().LocalRequest(this, wa);
  }
}

// Returns 0 when at least one connect is under way.
int RpcBinding::StartConnecting(const RpcWorkArea& wa) {
  if (anon_) return EADDRNOTAVAIL;
  if (wa.encryptMsg_ && !ticket_.GetOrLoad()) {
    RPC_TRACE(1, "Unable to connect to the peer %s as ticket is not present\n",
              FormatServerAddress(GetPeer()).c_str());
    return kErrNoTicket;
  }
  int lastError = ECONNREFUSED;
  for (Connection& conn : connections()) {
    if (!conn.wellKnownConnection_ || conn.connectState_ == ConnectState::BlackList) continue;
    // One authentication vouches for all connections, so none may go where a stranger has pointed.
    if (secure_ && !conn.namedByCaller_) continue;
    if (int err = conn.Connect()) {
      lastError = err;
    } else {
      connectState_ = ConnectState::Connecting;
    }
  }
  return connectState_ == ConnectState::Connecting ? 0 : lastError;
}

void RpcBinding::SetConnected(Connection* conn) {
  if (connectState_ == ConnectState::Unusable) return;
  ++ipsConnected_;
  if (connectState_.exchange(ConnectState::Connected) != ConnectState::Connected) {
    newIpsDropped_ = false;
    if (epoch_ <= kClosedEpoch) epoch_ = rbi_.NextEpoch();
  }

  // The waiting calls start from the queue, not in the middle of the reader's work.
  ConnectionWA* wa = RpcSlab<ConnectionWA>(serverId_).Alloc();
  wa->epoch = epoch_;
  wa->conn = conn;
  GlobalDispatch::Execute(ProcessConnectedCB, wa, 0, 0, &wa->globalWA);
}

void RpcBinding::ProcessConnectedCB(void* arg, int /*err*/) {
  auto* wa = static_cast<ConnectionWA*>(arg);
  RpcBinding& binding = *wa->conn->binding_;
  if (binding.epoch_ == wa->epoch) binding.ProcessConnected(wa->conn);
  RpcSlab<ConnectionWA>(binding.serverId_).Free(wa);
}

void RpcBinding::ProcessConnected(Connection* conn) {
  while (connectState_ == ConnectState::Connected && !callQueue_.empty()) {
    RpcWorkArea* wa = callQueue_.PopFront();
    wa->isReply_ ? XmitOnAnyConnection(wa, /*enqueueAtHead=*/false) : StartCall(wa);
  }
  if (!xmitQueue_.empty() && conn->connectState_ == ConnectState::Connected && conn->IsIdle()) {
    conn->Transmit(xmitQueue_.PopFront());
  }
}

// Closing.

void RpcBinding::CloseAllConnections(int err) {
  if (IsInProcess()) return;
  RPC_TRACE(1, "Closing all connections of %s with err %d\n",
            FormatServerAddress(GetPeer()).c_str(), err);
  for (Connection& conn : connections()) conn.CloseConnection(err);
}

// `conn` has been closed. The binding falls back on what it has left, and fails when that is
// nothing.
void RpcBinding::ConnectionClosed(const Connection* conn, int err) {
  if (connectState_ == ConnectState::Unusable) return;
  if (!HasConnection(ConnectState::Connected)) {
    DeInit();
    const bool connecting = HasConnection(ConnectState::Connecting);
    if (HasConnection(ConnectState::Authenticating)) {
      // The exchange goes on there, and must not wait for an address that never answers.
      connectState_ = ConnectState::Authenticating;
      if (!connecting) return;
    } else if (connecting) {
      connectState_ = ConnectState::Connecting;
      RequeueUnsentFrames();
    } else {
      return CloseBinding(err);
    }
  }
  for (RpcWorkArea* wa : rbi_.calls_.RetrieveAllPendingCallWA(conn)) CallAllCBs(wa, err);
}

bool RpcBinding::HasConnection(ConnectState state) {
  return std::ranges::any_of(
      connections(), [state](const Connection& conn) { return conn.connectState_ == state; });
}

// They start again, in order and under a new epoch, when a connection comes up.
void RpcBinding::RequeueUnsentFrames() {
  while (RpcWorkArea* wa = xmitQueue_.PopBack()) {
    rbi_.calls_.Remove(wa);
    callQueue_.PushFront(wa);
  }
}

void RpcBinding::DeInit() {
  ticketObtained_.reset();
  RetireSessionKeys();
}

// Fails everything that waits on a binding without connections.
void RpcBinding::CloseBinding(int err) {
  if (connectState_ == ConnectState::Unusable) return;
  RPC_TRACE(1, "Closing binding, e:%d\n", epoch_);
  epoch_ = kClosedEpoch;
  connectState_ = ConnectState::Failed;
  rbi_.RetireIfAnonymous(this);

  const std::vector<RpcWorkArea*> outstanding = rbi_.calls_.RetrieveAllCallWA(this);
  while (RpcWorkArea* wa = xmitQueue_.PopFront()) {
    if (wa->isReply_) CallAllCBs(wa, err);  // The requests are among the outstanding calls.
  }
  while (RpcWorkArea* wa = callQueue_.PopFront()) CallAllCBs(wa, err);
  for (RpcWorkArea* wa : outstanding) CallAllCBs(wa, err);

  if (connectState_ == ConnectState::Failed) connectState_ = ConnectState::Disconnect;
}

// Closing at another thread's request.

void RpcBinding::CloseBinding(CallbackFunc* cb, void* cbarg, RpcWorkArea* wa) {
  Prepare(wa, cb, cbarg);
  Post<&RpcBinding::CloseBindingStart>(wa);
}

void RpcBinding::CloseBindingStart(RpcWorkArea* wa) {
  CloseAllConnections(ECONNRESET);
  CallAllCBs(wa, 0);
}

void RpcBinding::CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg,
                                         RpcWorkArea* wa) {
  Prepare(wa, cb, cbarg);
  wa->conn = ctx->conn;
  wa->connId = ctx->myConnId;
  wa->callEpoch = ctx->bindingEpoch;
  Post<&RpcBinding::CloseIncomingConnectionStart>(wa);
}

void RpcBinding::CloseIncomingConnectionStart(RpcWorkArea* wa) {
  if (!IsInProcess() && wa->callEpoch == epoch_ && wa->connId == wa->conn->myConnId_) {
    wa->conn->CloseConnection(ECONNABORTED);
  }
  CallAllCBs(wa, 0);
}

void RpcBinding::CheckIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg,
                                         RpcWorkArea* wa) {
  Prepare(wa, cb, cbarg);
  wa->conn = ctx->conn;
  wa->connId = ctx->myConnId;
  wa->callEpoch = ctx->bindingEpoch;
  Post<&RpcBinding::CheckIncomingConnectionStart>(wa);
}

void RpcBinding::CheckIncomingConnectionStart(RpcWorkArea* wa) {
  if (IsInProcess()) return CallAllCBs(wa, 0);
  Connection& conn = *wa->conn;
  const bool same = wa->callEpoch == epoch_ && wa->connId == conn.myConnId_ && conn.sock_ >= 0;
  // The peer's close may still wait behind data that this side has yet to read.
  pollfd peer = {.fd = conn.sock_, .events = POLLRDHUP};
  const bool peerClosed =
      same && poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  CallAllCBs(wa, same && !peerClosed ? 0 : ECONNABORTED);
}

void RpcBinding::RemoveConnFromBinding(uint32_t host, CallbackFunc* cb, void* cbarg,
                                       RpcWorkArea* wa, int serverId) {
  wa->hostIp = host;
  wa->serverId_ = serverId;
  wa->doneCB_ = cb;
  wa->cbarg_ = cbarg;
  const auto remove = [](void* arg, int /*err*/) {
    auto* wa = static_cast<RpcWorkArea*>(arg);
    auto& rbi = RpcBindingInstance::Of(GlobalDispatch::GetMyInstanceId(), wa->serverId_);
    CallAllCBs(wa, rbi.RemoveAddress(wa->hostIp));
  };
  GlobalDispatch::SaveCpuQidAndExecuteAt(GlobalDispatch::GetRPCQid(serverId), &wa->srcCpuQid_,
                                         remove, wa, 0, 0, &wa->globalWA);
}

}  // namespace vesk::fs
