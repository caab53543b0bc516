#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rpc/rpc_work_area.h"

namespace vesk::fs {

// The calls of one RPC server that a reply may arrive for. Belongs to the RPC thread.
class CallTable {
 public:
  // Files a call under its binding, `callId` and `callEpoch`.
  void SaveCallWA(RpcWorkArea* wa);
  // Removes and returns the matching call, or null.
  RpcWorkArea* RetrieveCallWA(const RpcBinding* binding, uint32_t callId, uint32_t callEpoch);
  // Does nothing when the work area is not in the table.
  void Remove(RpcWorkArea* wa);
  // One of a binding's calls, which stays in the table, or null.
  RpcWorkArea* AnyCallOf(const RpcBinding* binding) const;

  // These remove and return a binding's calls, and the calls that wait for a reply on a connection.
  std::vector<RpcWorkArea*> RetrieveAllCallWA(const RpcBinding* binding);
  std::vector<RpcWorkArea*> RetrieveAllPendingCallWA(const RpcConnection* conn);

 private:
  static constexpr size_t CallsTabSize = 513;
  using Bucket = IntrusiveList<RpcWorkArea, CallTableTag>;

  Bucket& BucketOf(uint32_t callId, uint32_t callEpoch);
  template <typename Predicate>
  std::vector<RpcWorkArea*> RetrieveIf(Predicate matches);

  std::array<Bucket, CallsTabSize> callsTab_;
};

}  // namespace vesk::fs
