#pragma once

#include <cstdint>

#include "base/dispatch.h"

namespace vesk::fs {

// A request to show the user's renewed ticket to every connected server. Its owner sets `cb`, posts
// RpcBinding::RefreshTicketOnAllBinding with it to the RPC queue, and keeps it until `cb` runs.
struct UpdateAllBindingWA {
  CallbackFunc* cb = nullptr;  // Runs on the RPC thread with this work area and `err`.
  void* client = nullptr;      // The owner's.
  int iid = 0;
  int serverId = 0;
  GlobalDispatchWA globalWA;

  uint32_t counter = 0;  // The refreshes under way, plus one until all have been started.
  int err = 0;           // The last refresh call that failed for good.
};

}  // namespace vesk::fs
