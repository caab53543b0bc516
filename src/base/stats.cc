/*
 * Keeps a statically initialized entry of statistics for each instance id and hands it out by
 * reference after a range check.
 */
#include "base/stats.h"

#include <array>

#include "base/check.h"
#include "base/dispatch.h"

namespace vesk::fs {
namespace {

constinit std::array<ServerStats, MAX_INSTANCES> instance_stats;

}  // namespace

ServerStats& serverStats(int iid) {
  VESK_CHECK(iid >= 0 && iid < MAX_INSTANCES);
  return instance_stats[iid];
}

}  // namespace vesk::fs
