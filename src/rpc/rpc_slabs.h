#pragma once

#include "base/dispatch.h"
#include "base/slab.h"

namespace vesk::fs {

// The free list of one kind of record, for the RPC thread of a server index and only on it. It is
// made on first use and named by `Obj::kSlabName`.
template <typename Obj>
Slab<Obj>& RpcSlab(int serverId) {
  using Holder = ISlab<Obj>;
  static constinit Holder holders[MAX_RPC_THREADS_PER_INSTANCE] = {
      Holder(Obj::kSlabName), Holder(Obj::kSlabName), Holder(Obj::kSlabName),
      Holder(Obj::kSlabName)};
  return holders[serverId].Get();
}

}  // namespace vesk::fs
