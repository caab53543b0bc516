// The one-time start-up of the library for the C interfaces and the FUSE daemon. Thread-safe.
#pragma once

#include <cstdint>

namespace vesk::fs {
class FCClusterConfParser;
}

namespace vesk::fs::posix {

// Starts the tracer, reads the options, starts the client's process-wide parts and the read-ahead
// threads, and reads the cluster list. Returns 0 or a positive error; after one, the next call
// starts over. Every form of connect calls it.
[[nodiscard]] int init(const char* logFile = nullptr, uint32_t maxstrlen = 64);

// The cluster configuration, which is never freed. Null until `init` has been called, well or not.
FCClusterConfParser* ccp();

}  // namespace vesk::fs::posix
