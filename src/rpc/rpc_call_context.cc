/*
 * Keeps a free list of contexts for each server, so that Alloc reuses a cleared one when it can
 * and constructs one otherwise.
 */
#include "rpc/rpc_call_context.h"

#include <array>

#include "base/check.h"
#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "base/no_destructor.h"

namespace vesk::fs {

struct RpcCallContext::Pool {
  static Pool& Of(int iid, int serverId) {
    using Table = std::array<std::array<Pool, MAX_RPC_THREADS_PER_INSTANCE>, MAX_INSTANCES>;
    static NoDestructor<Table> pools;
    return (*pools)[iid][serverId];
  }

  Mutex availMutex;
  IntrusiveStack<RpcCallContext> avail GUARDED_BY(availMutex);
};

RpcCallContext* RpcCallContext::Alloc(int iid, int serverId) {
  Pool& pool = Pool::Of(iid, serverId);
  MutexLock lock(pool.availMutex);
  RpcCallContext* ctx = pool.avail.Pop();
  if (!ctx) return new RpcCallContext(pool);
  ctx->isFree_ = false;
  return ctx;
}

void RpcCallContext::Free() {
  VESK_CHECK(!isFree_);
  isFree_ = true;
  // Assigns through the base, so just the per-frame values start afresh; `pool_` and the stack
  // link stay.
  static_cast<RpcCallState&>(*this) = {};
  hdr.Clear();
  creds.Clear();
  ticket.reset();
  tmpArea.Release();
  tmpArea2.Release();

  // The clearing comes before the push, as another thread may take the context at once.
  MutexLock lock(pool_.availMutex);
  pool_.avail.Push(this);
}

}  // namespace vesk::fs
