// One cell of GlobalDispatch's grid. Nothing outside base/ needs it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/dispatch.h"
#include "base/mutex.h"

namespace vesk::fs {

// Work areas linked through `next`, in the order they are to run.
struct DispatchList {
  bool empty() const { return head == nullptr; }
  void Append(DispatchList other);
  void PushBack(GlobalDispatchWA* wa);
  GlobalDispatchWA* PopFront();

  GlobalDispatchWA* head = nullptr;
  GlobalDispatchWA* tail = nullptr;
};

// A queue. It starts as all zeroes, so the cells that nobody uses cost no memory.
class alignas(64) DispatchThreaded {
 public:
  static constexpr int DispatchHistoryMax = 8;
  static constexpr int kMaxCallbacksPerPass = 31;

  // For any thread.

  // Posts on behalf of queue `srcQid` to this queue, whose id is `qid`.
  void EventAdd(uint32_t srcQid, uint32_t qid, DispatchList work);
  void SetWaker(QueueWaker* waker) { waker_ = waker; }
  void PokeWaker();
  int GetDispatchHistory(CallbackFunc** history, int capacity) const;

  // For the dispatcher only.

  bool Dispatch(uint32_t qid, bool forever);
  void MarkInDispatch();
  void AddTimer(GlobalDispatchWA* wa);
  // Milliseconds from `now` until the first timer, which must exist; at least 1.
  uint64_t MillisTillFirstTimer(uint64_t now) const;
  bool HasTimers() const { return !timers_.empty(); }
  uint64_t dispatchId() const { return dispatchId_; }

 private:
  // The posts of one source queue, newest first.
  class CpuQ {
   public:
    bool empty() const { return newest_ == nullptr; }
    // Returns whether the slot was empty.
    bool Push(DispatchList work);
    DispatchList TakeAll();

   private:
    std::atomic<GlobalDispatchWA*> newest_ = nullptr;
  };

  void Gather();
  void GatherDueTimers();
  void RunBatch();
  bool StayAwake();
  void Sleep() EXCLUDES(dispMtx_);
  void EndSleep() EXCLUDES(dispMtx_);

  // Shared with the posters. A poster fills a slot and then reads `inDispatch_`; the dispatcher
  // clears that flag and then reads the slots. So at least one of them sees the other.
  std::array<CpuQ, GlobalDispatch::CpuQ_Max> cpuQ_;
  std::atomic<bool> inDispatch_ = false;
  std::atomic<QueueWaker*> waker_ = nullptr;
  Mutex dispMtx_;
  CondVar dispCond_;
  bool poked_ GUARDED_BY(dispMtx_) = false;

  // The dispatcher's own.
  DispatchList batch_;   // Gathered and not yet run.
  DispatchList own_;     // Posted by the dispatcher itself.
  DispatchList timers_;  // By `dispatchTime`.
  uint64_t lastDispTime_ = 0;
  uint64_t dispatchId_ = 0;
  std::array<std::atomic<CallbackFunc*>, DispatchHistoryMax> dispatchHistory_ = {};
  std::atomic<int> dispatchHistoryIdx_ = 0;
};

}  // namespace vesk::fs
