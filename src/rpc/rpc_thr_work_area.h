#pragma once

#include <memory>

#include "base/dispatch.h"
#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_work_area.h"

namespace vesk::fs {

struct BulkData;

// One blocking operation of RpcThr, or one incoming call that waits to be fetched.
//
// The caller has it until it posts the operation and again once it is woken; the RPC thread has it
// in between. Work areas are pooled and never destroyed, so a warm operation allocates nothing.
class RpcThrWorkArea : public ListNode<> {
 public:
  struct FreeWorkArea {
    void operator()(RpcThrWorkArea* wa) const;
  };
  using Ptr = std::unique_ptr<RpcThrWorkArea, FreeWorkArea>;

  static Ptr AllocateWorkArea(RpcBinding* binding);

  // Runs `start` on the binding's RPC thread and returns the result that is given to Wakeup.
  // `start` takes this work area, and may use whatever the sleeping caller has.
  template <typename Start>
  int ScheduleOnServerThreadAndWait(Start start) {
    start_ = &start;
    return PostAndWait([](void* arg, int /*err*/) {
      auto* wa = static_cast<RpcThrWorkArea*>(arg);
      (*static_cast<Start*>(wa->start_))(wa);
    });
  }

  // A CallbackFunc whose argument is the work area.
  static void Wakeup(void* arg, int err);

  RpcBinding* binding = nullptr;
  RpcCallContext* incomingCall = nullptr;
  const BulkData* data = nullptr;  // Of an outgoing call.
  RpcWorkArea rpcWA;

 private:
  int PostAndWait(CallbackFunc* start) EXCLUDES(mtx_);

  void* start_ = nullptr;
  GlobalDispatchWA globalWA_;
  Mutex mtx_;
  CondVar cond_;
  bool ready_ GUARDED_BY(mtx_) = false;
  int result_ GUARDED_BY(mtx_) = 0;
};

}  // namespace vesk::fs
