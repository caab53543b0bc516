#include "base/dispatch_queue.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"

namespace vesk::fs {
namespace {

// Timers wait for a clock that was set back by up to this much, and start afresh beyond it.
constexpr uint64_t kToleratedSetBackMillis = 5000;

// Keeps the sleep for a far-off timer within the range of a Duration.
constexpr uint64_t kLongestSleepMillis = 24h / 1ms;

// Turns a null-terminated chain round.
DispatchList Reversed(GlobalDispatchWA* chain) {
  DispatchList list = {.tail = chain};
  while (chain) {
    GlobalDispatchWA* wa = std::exchange(chain, chain->next);
    wa->next = std::exchange(list.head, wa);
  }
  return list;
}

}  // namespace

void DispatchList::Append(DispatchList other) {
  if (other.empty()) return;
  (empty() ? head : tail->next) = other.head;
  tail = other.tail;
  tail->next = nullptr;
}

void DispatchList::PushBack(GlobalDispatchWA* wa) { Append({wa, wa}); }

GlobalDispatchWA* DispatchList::PopFront() { return std::exchange(head, head->next); }

bool DispatchThreaded::CpuQ::Push(DispatchList work) {
  work.tail->next = nullptr;
  const DispatchList reversed = Reversed(work.head);
  GlobalDispatchWA* older = newest_.load(std::memory_order_relaxed);
  do {
    reversed.tail->next = older;
  } while (!newest_.compare_exchange_weak(older, reversed.head));
  return older == nullptr;
}

DispatchList DispatchThreaded::CpuQ::TakeAll() { return Reversed(newest_.exchange(nullptr)); }

void DispatchThreaded::EventAdd(uint32_t srcQid, uint32_t qid, DispatchList work) {
  // Many threads post under these two ids, so neither means the dispatcher itself.
  const bool shared_source = srcQid == 0 || srcQid == GlobalDispatch::CpuQ_ExtInstance;
  if (srcQid == qid && !shared_source) return own_.Append(work);

  if (!cpuQ_[srcQid].Push(work) || inDispatch_) return;
  if (GlobalDispatch::IsRPCThread(qid)) {
    PokeWaker();
  } else {
    EndSleep();
  }
}

void DispatchThreaded::PokeWaker() {
  if (QueueWaker* waker = waker_) waker->Poke();
}

bool DispatchThreaded::Dispatch(uint32_t qid, bool forever) {
  for (;;) {
    Gather();
    RunBatch();
    const bool pending = StayAwake();
    if (GlobalDispatch::IsRPCThread(qid)) return pending;
    if (pending) continue;
    if (!forever) return false;
    Sleep();
  }
}

// Raising the flag only spares posters a wake-up, so it needs no ordering.
void DispatchThreaded::MarkInDispatch() { inDispatch_.store(true, std::memory_order_relaxed); }

void DispatchThreaded::Gather() {
  for (CpuQ& slot : cpuQ_) {
    if (slot.empty()) continue;
    MarkInDispatch();
    batch_.Append(slot.TakeAll());
  }
  if (HasTimers()) GatherDueTimers();
  batch_.Append(std::exchange(own_, {}));
  if (!batch_.empty()) MarkInDispatch();
}

void DispatchThreaded::GatherDueTimers() {
  const uint64_t now = WallMillis();
  if (now + kToleratedSetBackMillis < lastDispTime_) {
    GlobalDispatch::AddThreadListWithCurTime(std::exchange(timers_, {}).head);
  }
  lastDispTime_ = now;
  while (HasTimers() && timers_.head->dispatchTime < now) batch_.PushBack(timers_.PopFront());
}

void DispatchThreaded::RunBatch() {
  for (int run = 0; run < kMaxCallbacksPerPass && !batch_.empty(); ++run) {
    GlobalDispatchWA* wa = batch_.PopFront();
    dispatchId_ = wa->dispatchId;
    const int index = dispatchHistoryIdx_.load(std::memory_order_relaxed);
    dispatchHistory_[index].store(wa->cb, std::memory_order_relaxed);
    dispatchHistoryIdx_.store((index + 1) % DispatchHistoryMax, std::memory_order_relaxed);
    wa->cb(wa->arg, wa->err);
  }
}

// True when work is pending. Otherwise the next poster wakes the dispatcher.
bool DispatchThreaded::StayAwake() {
  if (!batch_.empty() || !own_.empty()) return true;
  inDispatch_ = false;
  if (std::ranges::all_of(cpuQ_, &CpuQ::empty)) return false;
  MarkInDispatch();
  return true;
}

// Returns when there may be something to do.
void DispatchThreaded::Sleep() {
  MutexLock lock(dispMtx_);
  if (!HasTimers()) {
    while (!poked_) dispCond_.Wait(dispMtx_);
  } else if (!poked_) {
    const Deadline start = MonotonicClock::now();
    const uint64_t millis = std::min(MillisTillFirstTimer(WallMillis()), kLongestSleepMillis);
    // A timer runs once its millisecond has passed, hence the one more.
    dispCond_.WaitUntil(dispMtx_, start + std::chrono::milliseconds(millis + 1));
  }
  poked_ = false;
}

void DispatchThreaded::EndSleep() {
  {
    MutexLock lock(dispMtx_);
    if (std::exchange(poked_, true)) return;
  }
  dispCond_.Signal();
}

void DispatchThreaded::AddTimer(GlobalDispatchWA* wa) {
  if (!HasTimers() || timers_.tail->dispatchTime <= wa->dispatchTime) return timers_.PushBack(wa);
  GlobalDispatchWA** link = &timers_.head;
  while ((*link)->dispatchTime <= wa->dispatchTime) link = &(*link)->next;
  wa->next = std::exchange(*link, wa);
}

uint64_t DispatchThreaded::MillisTillFirstTimer(uint64_t now) const {
  const uint64_t due = timers_.head->dispatchTime;
  return due > now ? due - now : 1;
}

int DispatchThreaded::GetDispatchHistory(CallbackFunc** history, int capacity) const {
  const int oldest = dispatchHistoryIdx_;
  int count = 0;
  for (int i = 0; i < DispatchHistoryMax && count < capacity; ++i) {
    CallbackFunc* callback = dispatchHistory_[(oldest + i) % DispatchHistoryMax];
    if (callback) history[count++] = callback;
  }
  return count;
}

}  // namespace vesk::fs
