// What a binding is; its operations are in binding_*.cc.

#include "rpc/rpc_binding.h"

#include <utility>

#include "base/server_address.h"
#include "rpc/inline_dispatch.h"
#include "rpc/rpc_binding_instance.h"
#include "security.pb.h"

namespace vesk::fs {

static_assert(BindingOptions().keyType == ServerKey);

uint16_t ListenPort(int serverId) {
  return RpcBindingInstance::Of(GlobalDispatch::GetMyInstanceId(), serverId).listenPort_;
}

RpcBinding::RpcBinding(RpcBindingInstance& rbi)
    : rbi_(rbi), iid_(rbi.iid_), serverId_(rbi.serverId_) {
  for (Connection& conn : peer_) conn.binding_ = this;
}

RpcBinding::~RpcBinding() = default;

RpcBinding* RpcBinding::GetBindingTo(std::span<const uint32_t> ips, uint16_t port,
                                     const BindingOptions& options) {
  RpcBindingInstance& rbi =
      RpcBindingInstance::Of(GlobalDispatch::GetMyInstanceId(), options.serverId);
  return rbi.listenPort_ != 0 ? rbi.GetBindingTo(ips, port, options) : nullptr;
}

RpcBinding* RpcBinding::GetLocalBindingTo(RpcProgram* program) {
  RpcBindingInstance& rbi = RpcBindingInstance::Of(GlobalDispatch::GetMyInstanceId(), 0);
  return rbi.listenPort_ != 0 ? rbi.GetLocalBindingTo(program) : nullptr;
}

uint64_t RpcBinding::GetPeer() const {
  if (uint32_t unset = 0; lowestIp_ == unset) {
    lowestIp_.compare_exchange_strong(unset, LowestPeerIp());
  }
  return MakeServerAddress(lowestIp_, port_);
}

uint32_t RpcBinding::LowestPeerIp() const {
  const size_t connected = ipsConnected_;
  if (connected == 0) return peer_.front().ip_;
  uint32_t lowest = 0;
  for (const Connection& conn : std::span(peer_).first(connected)) {
    if (conn.ip_ != 0 && (lowest == 0 || conn.ip_ < lowest)) lowest = conn.ip_;
  }
  return lowest;
}

bool RpcBinding::IsInProcess() const {
  const ConnectState state = connectState_;
  return state == ConnectState::Local || state == ConnectState::Program;
}

RpcServer& RpcBinding::server() const { return *rbi_.server_; }

RpcConnection& RpcBinding::AddAddress(uint32_t ip, bool wellKnown) {
  Connection& conn = peer_.at(numIps_);
  conn.ip_ = ip;
  conn.wellKnownConnection_ = wellKnown;
  if (wellKnown) addressesRemoved_ = false;
  ++numIps_;
  return conn;
}

// Begins an operation that the calling thread has asked for.
void RpcBinding::Prepare(RpcWorkArea* wa, CallbackFunc* cb, void* cbarg) {
  wa->callBinding = this;
  wa->serverId_ = serverId_;
  wa->doneCB_ = cb;
  wa->cbarg_ = cbarg;
  wa->srcCpuQid_ = GlobalDispatch::GetMyCpuQid();
}

// Has `step(wa)` run on the binding's queue.
void RpcBinding::Post(CallbackFunc* step, RpcWorkArea* wa) {
  const uint32_t qid = cpuQ_ != 0 ? cpuQ_ : static_cast<int>(GlobalDispatch::GetRPCQid(serverId_));
  GlobalDispatch::ExecuteAt(qid, step, wa, 0, 0, &wa->globalWA);
}

void RpcBinding::CallAllCBs(RpcWorkArea* wa, int err) {
  wa->frame.Clear();
  if (CallTimer::IsRemembered(wa)) wa->callBinding->rbi_.timer_.ForgetWA(wa);
  wa->state_ = RpcWorkArea::Invalid;
  // Nobody runs queue 0, the queue of every thread that is no dispatcher.
  const uint32_t qid =
      wa->srcCpuQid_ != 0 ? uint32_t{wa->srcCpuQid_} : GlobalDispatch::GetRPCQid(wa->serverId_);
  RunOrPost(qid, std::exchange(wa->doneCB_, nullptr), wa->cbarg_, err, &wa->globalWA);
}

}  // namespace vesk::fs
