#include "rpc/rpc_thr_work_area.h"

#include <cerrno>

#include "base/forked_child.h"

namespace vesk::fs {
namespace {

constinit Mutex availM_;
constinit IntrusiveList<RpcThrWorkArea> availWA_ GUARDED_BY(availM_);

RpcThrWorkArea* TakeFreeWorkArea() {
  MutexLock lock(availM_);
  return availWA_.PopFront();
}

}  // namespace

RpcThrWorkArea::Ptr RpcThrWorkArea::AllocateWorkArea(RpcBinding* binding) {
  RpcThrWorkArea* wa = TakeFreeWorkArea();
  if (!wa) wa = new RpcThrWorkArea;
  wa->binding = binding;
  return Ptr(wa);
}

void RpcThrWorkArea::FreeWorkArea::operator()(RpcThrWorkArea* wa) const {
  MutexLock lock(availM_);
  availWA_.PushFront(wa);
}

int RpcThrWorkArea::PostAndWait(CallbackFunc* start) {
  // The RPC thread would never answer.
  if (RefusedInForkedChild("A remote call")) return ECHILD;
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), binding->iid_,
                            GlobalDispatch::GetRPCQid(binding->serverId_), start, this, 0, 0,
                            &globalWA_);
  MutexLock lock(mtx_);
  while (!ready_) cond_.Wait(mtx_);
  ready_ = false;
  return result_;
}

void RpcThrWorkArea::Wakeup(void* arg, int err) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  {
    MutexLock lock(wa->mtx_);
    wa->result_ = err;
    wa->ready_ = true;
  }
  // Outside the lock, so that the caller does not wake only to wait for it. At worst this is a
  // spurious signal to the work area's next user.
  wa->cond_.Signal();
}

}  // namespace vesk::fs
