// The base of the asynchronous table operations: gets, mutations and scanners. An operation holds
// a referenced entry of its connection's table cache from its preparation to its completion, and
// is retried once in its life when the cached table handle has gone stale.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "api/hbase/callers_identity.h"
#include "api/hbase/client.h"
#include "api/hbase/handle.h"
#include "vesk_hb.h"

namespace vesk::fs {
class Inode;
class TulmClient;
class VeskCRowConstraint;
}  // namespace vesk::fs

namespace vesk::db {

using fs::Inode;
using fs::TulmClient;
using fs::VeskCRowConstraint;

class VeskDBConnectionHandle;
class VeskDBTableInode;

enum VKDB_OPERATION_TYPE : uint32_t { INVAL_OP = 0, GET = 1, SCAN = 2, MUTATION = 3 };

// A get's and a mutation's callbacks take the same arguments: error, client, operation, result and
// context.
using OpCallback = hb_mutation_cb;
static_assert(std::is_same_v<hb_get_cb, OpCallback>);

// One thread at a time prepares an operation (the sender) or works on it (a pool worker); the
// fields need no lock. The operation's client and its connection must outlive it.
class VeskDBOpHandle : public VeskDBHandle {
 public:
  explicit VeskDBOpHandle(VKDB_OPERATION_TYPE type) : VeskDBHandle(OP), opType(type) {}
  ~VeskDBOpHandle() override;

  void doWork() override = 0;

  // On the caller's thread: acts as the connection's user, takes a referenced table-cache entry
  // for `tablePath` and resolves and orders the families of `rc` (when given). The entry is kept
  // in `vkdbInode` only on success; a failure leaves `vkdbInode` as it was. 0 or an error;
  // `*tableOpened` tells whether the failure came after the table had been opened.
  int32_t prepareForEnqueue(const char* tablePath, VeskCRowConstraint* rc, bool isMutation,
                            bool* tableOpened = nullptr);
  // After a stale table handle: expires the held entry and prepares again against a freshly opened
  // table of the same path. On success the old entry is released; on failure the operation still
  // holds exactly its old entry.
  int32_t reopenTable(VeskCRowConstraint* rc, bool isMutation);
  // A get's retry: reopenTable, then queues the operation on the normal pool, refusing rather
  // than waiting when its queue is full (the caller may be a worker, which the pool's workers may
  // themselves be waiting for). On success the operation belongs to the pool.
  int32_t reenqueueHandle(VeskCRowConstraint* rc, bool isMutation);
  // After a stale table handle: takes the held entry out of the connection's cache and its path out
  // of the path cache, so that the next open finds whatever table has the path now. The entry
  // stays held.
  void forgetStaleTable();
  // Releases the held entry, if any, and clears `vkdbInode`.
  void releaseEntry();

  VeskDBConnectionHandle* connection() const;
  TulmClient* tulmClient() const;
  Inode* inode() const;
  // The open inode: a table's put buffers are its own.
  const void* tableCopy() const override { return inode(); }

  const VKDB_OPERATION_TYPE opType;
  VeskDBTableInode* vkdbInode = nullptr;
  int32_t retryCount = 0;  // 1 once retried; never reset.

 protected:
  // The end of a get's or a mutation's send, its arguments checked: maps `table` to its path,
  // prepares the operation, keeps `cb` and `context` in `*pendingCb` and `*pendingContext` for the
  // worker and queues the operation. 0 once queued; the operation may then already have completed,
  // and nothing of it is touched afterwards. Else the error that the sender calls back with.
  int32_t queueSend(VeskDBClientHandle* client, std::string_view table, VeskCRowConstraint* rc,
                    bool isMutation, OpCallback cb, void* context, OpCallback* pendingCb,
                    void** pendingContext);

  // A mutation's row forgets what it measured for the previous send.
  virtual void prepareRow() {}
  // queueSend is about to call back a send that it could not queue.
  virtual void sendRefused() {}
};

// A send (hb_get_send, hb_mutation_send) of `op`, an `Op` handle of `kind`, with a callback: the
// client and the operation pass the gate for the whole send. A handle that is not a live one of
// its kind is refused at once, with no callback, since the callback would be handed what is no
// handle of its kind; a NULL one is told through the callback, as the failures before anything is
// queued are. Those callbacks run on the caller's thread once the send has left the gate, since
// they may destroy the handle.
template <typename Op>
int32_t GatedSend(const char* call, hb_client_t client, void* op, const fs::HandleKind& kind,
                  OpCallback cb, void* context) {
  int32_t refusal = EINVAL;
  {
    const HandleUse<VeskDBClientHandle> sender(call, client, kClientHandle);
    if (!sender && !sender.isNull()) return sender.error();
    if (sender) {
      const HandleUse<Op> sent(call, op, kind);
      if (!sent && !sent.isNull()) return sent.error();
      if (sent) {
        if (int32_t busy = sent->send(sender.get(), cb, context, &refusal)) return busy;
      }
    }
  }
  if (refusal != 0) CallBack(cb, refusal, client, op, nullptr, context);
  return 0;
}

// Gives each family of `rc` its id, looked up by the bytes and length of its name. 0, or the
// first lookup's error (EINVAL for a family without a name).
int populate_family_ids(TulmClient* client, Inode* inode, VeskCRowConstraint* rc);

}  // namespace vesk::db
