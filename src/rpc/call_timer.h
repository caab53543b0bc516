#pragma once

#include <array>
#include <cstdint>

#include "rpc/rpc_work_area.h"

namespace vesk::fs {

// The wheel that finds the work areas whose time is up, at a constant cost for each. It counts
// ticks and reads no clock. Belongs to the RPC thread.
class CallTimer {
 public:
  static constexpr uint64_t kTickMillis = 100;
  static constexpr uint64_t kTicksPerSecond = 1000 / kTickMillis;
  static constexpr size_t kSlots = 3000;

  // `wa` falls due after its `timeoutMillis_`, rounded down to whole ticks, and at most one more.
  void RememberWA(RpcWorkArea* wa);
  // Does nothing when the work area is not remembered.
  void ForgetWA(RpcWorkArea* wa);
  static bool IsRemembered(const RpcWorkArea* wa) { return Slot::IsLinked(wa); }

  void Tick();
  // Forgets and returns a work area that has fallen due, or null. They come one at a time because
  // failing one may complete others.
  RpcWorkArea* TakeExpired() { return expired_.PopFront(); }

  // The ticks so far.
  uint64_t era() const { return rpcStartEra_; }

 private:
  using Slot = IntrusiveList<RpcWorkArea, CallTimerTag>;

  std::array<Slot, kSlots> running_;
  Slot expired_;
  uint64_t rpcStartEra_ = 0;
};

}  // namespace vesk::fs
