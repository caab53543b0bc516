#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// A statistic that any thread may add to or read; it orders nothing.
class Counter {
 public:
  void operator+=(uint64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void operator++() { *this += 1; }
  operator uint64_t() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_ = 0;
};

// The traffic of the RPC servers of one instance.
struct RpcStats {
  Counter callsRecd;
  Counter bytesRecd;
  Counter callsMade;
  Counter bytesSent;
  Counter localCallsRecd;
  Counter splicedBytes;
  Counter pokes;
  Counter falsePokes;
};

struct alignas(64) ServerStats {
  RpcStats rpc;
};

// The statistics of an instance, which last as long as the process.
ServerStats& serverStats(int iid);

}  // namespace vesk::fs
