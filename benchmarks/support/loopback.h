// The baseline of everything that crosses the network: a bare TCP connection over loopback.
#pragma once

#include <cstddef>
#include <functional>

#include "support/compare.h"

namespace vesk::fs::bench {

// One thread writes `requestBytes` and waits for `replyBytes` from another, over blocking sockets.
// Each exchange counts as `units` of work (1 for calls a second, a size for bytes a second).
Measurement LoopbackExchanges(size_t requestBytes, size_t replyBytes, double units = 1);

// Like Repeating, but `threads` threads repeat `step` side by side; it is given the thread's index.
Measurement RepeatingInThreads(int threads, double units, std::function<void(int)> step);

}  // namespace vesk::fs::bench
