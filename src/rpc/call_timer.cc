#include "rpc/call_timer.h"

namespace vesk::fs {

void CallTimer::RememberWA(RpcWorkArea* wa) {
  wa->timeoutEra_ = rpcStartEra_ + wa->timeoutMillis_ / kTickMillis;
  running_[wa->timeoutEra_ % kSlots].PushBack(wa);
}

void CallTimer::ForgetWA(RpcWorkArea* wa) {
  if (!IsRemembered(wa)) return;
  (expired_.Contains(wa) ? expired_ : running_[wa->timeoutEra_ % kSlots]).Remove(wa);
}

void CallTimer::Tick() {
  const uint64_t era = rpcStartEra_++;
  Slot& slot = running_[era % kSlots];
  for (RpcWorkArea& wa : slot) {
    if (wa.timeoutEra_ > era) continue;  // Due in a later turn of the wheel.
    slot.Remove(&wa);
    expired_.PushBack(&wa);
  }
}

}  // namespace vesk::fs
