#pragma once

#include <cstdint>
#include <span>

#include "base/dispatch.h"

namespace vesk::fs {

// A change of the user blacklist on its way to an RPC thread. RpcBinding fills it in; its owner
// keeps it, and the lists that it points to, until the completion.
struct BlacklistWA {
  GlobalDispatchWA dispWA;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  uint16_t srcCpuQid = 0;
  int serverId = 0;
  std::span<const uint32_t> uids;
  std::span<const uint64_t> blacklistTimes;
  bool reinitBlacklist = false;
};

// Applies a change at once, on the RPC thread of its server. Its completion is not run.
void BlacklistAndClose(const BlacklistWA& change);

}  // namespace vesk::fs
