/*
 * Carries a table operation from the caller's send to the worker queue and gets it going again
 * when its table handle has gone stale. A send turns the table name into a path, opens the table
 * through the connection's cache, resolves and sorts the column families, stores the callback and
 * queues the operation. The retry path drops the stale cache entries and runs the same preparation
 * again. The table entry in `vkdbInode` ties these steps together: it is set only after
 * preparation has succeeded, and each reference taken must be released once. `vkdbClient` has to
 * be set before anything that reaches the connection.
 */
#include "api/hbase/op_handle.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "api/hbase/client.h"
#include "api/hbase/connection.h"
#include "api/hbase/table_cache.h"
#include "api/posix/registry.h"
#include "base/check.h"
#include "base/errors.h"
#include "base/stable_sort.h"
#include "client/api_identity.h"
#include "client/tulm_client.h"
#include "table/api_common.h"
#include "table/c_row_cells.h"
#include "table/worker_pool.h"
#include "trace/trace.h"

namespace vesk::db {

using fs::STRERROR;

using fs::VeskCColumnFamily;
using fs::VeskThreadPool;

// An operation that was never prepared holds no entry, so its destruction does not touch the
// client or connection, which may not have been set.
VeskDBOpHandle::~VeskDBOpHandle() { releaseEntry(); }

VeskDBConnectionHandle* VeskDBOpHandle::connection() const { return vkdbClient->getConnection(); }

TulmClient* VeskDBOpHandle::tulmClient() const { return vkdbClient->getTulmClient(); }

Inode* VeskDBOpHandle::inode() const {
  return vkdbInode != nullptr ? vkdbInode->getInode() : nullptr;
}

void VeskDBOpHandle::releaseEntry() {
  if (vkdbInode == nullptr) return;
  connection()->releaseVeskTableInode(vkdbInode);
  // Clearing the pointer makes a second call harmless. The destructor relies on that after an
  // earlier release.
  vkdbInode = nullptr;
}

// Stops at the first failure, with the families before it already carrying their ids. That does no
// harm to a later attempt, which looks up every family again.
int populate_family_ids(TulmClient* client, Inode* inode, VeskCRowConstraint* rc) {
  for (VeskCColumnFamily* family : rc->columnFamilies) {
    VESK_CHECK(family != nullptr);
    const char* name = family->getFamily();
    if (name == nullptr) return EINVAL;
    // The lookup reads a terminated name; the caller's bytes need not be.
    const std::string terminated(name, family->getFamilyLen());
    int id = 0;
    if (int err = fs::apiCommonGetFamilyId(client, inode, terminated.c_str(), &id)) {
      if (err == ENOENT) {
        TRACE(LibHdfsApi, Err, "The table has no column family %s", std::string_view(terminated));
      } else {
        TRACE(LibHdfsApi, Err, "Could not get column family id for %s, err = %s(%lld)",
              std::string_view(terminated), STRERROR(err), err);
      }
      return err;
    }
    family->setFamilyId(id);
  }
  return 0;
}

int32_t VeskDBOpHandle::prepareForEnqueue(const char* tablePath, VeskCRowConstraint* rc,
                                          bool isMutation, bool* tableOpened) {
  VeskDBConnectionHandle* conn = connection();
  if (int err = conn->setThreadUser()) {
    return err;
  }
  VeskDBTableInode* entry = nullptr;
  if (int err = conn->getVeskTableInode(tablePath, &entry)) {
    TRACE(LibHdfsApi, Err, "Could not open table %s", tablePath);
    return err;
  }
  // Set between the open and the family lookup, so that queueSend can word its trace by the step
  // that failed.
  if (tableOpened != nullptr) *tableOpened = true;
  if (rc != nullptr) {
    if (int err = populate_family_ids(tulmClient(), entry->getInode(), rc)) {
      TRACE(LibHdfsApi, Err, "Could not retrieve column family ids. err=%s(%lld)", STRERROR(err),
            err);
      // The entry is still only in the local variable here, so neither the destructor nor
      // releaseEntry would find it. It must be released by hand.
      conn->releaseVeskTableInode(entry);
      return err;
    }
    std::vector<VeskCColumnFamily*>& families = rc->columnFamilies;
    if (!families.empty()) {
      fs::StableSort(families, fs::sortColumnFamilyFunc);
      for (VeskCColumnFamily* family : families) {
        if (isMutation) {
          family->preparePutRequest();
        } else {
          fs::StableSort(family->kvs, fs::sortKeyValueFunc);
        }
        family->debugPrint();
      }
    }
  }
  if (isMutation) prepareRow();
  // Stored last and without releasing what was there before. A caller that already holds an entry
  // must save it first, as reopenTable does.
  vkdbInode = entry;
  return 0;
}

int32_t VeskDBOpHandle::queueSend(VeskDBClientHandle* client, std::string_view table,
                                  VeskCRowConstraint* rc, bool isMutation, OpCallback cb,
                                  void* context, OpCallback* pendingCb, void** pendingContext) {
  const std::optional<std::string> path =
      table.data() == nullptr ? std::nullopt : fs::posix::getTablePath(table.data(), table.size());
  if (!path) {
    TRACE(LibHdfsApi, Err, "Table %s could not be interpreted as a Vesk table", table);
    sendRefused();
    return EINVAL;
  }
  // Must come before prepareForEnqueue, which reaches the connection and the file system client
  // through it.
  vkdbClient = client;
  bool tableOpened = false;
  if (int32_t err = prepareForEnqueue(path->c_str(), rc, isMutation, &tableOpened)) {
    if (isMutation && tableOpened) {
      TRACE(LibHdfsApi, Err, "Could not prepare the mutation for table %s. err = %s(%lld)", table,
            STRERROR(err), err);
    } else if (isMutation) {
      TRACE(LibHdfsApi, Err, "Could not open table %s. err = %s(%lld)", table, STRERROR(err), err);
    } else {
      TRACE(LibHdfsApi, Err, "Could not prepare get request for table %s. err = %s(%lld)", table,
            STRERROR(err), err);
    }
    sendRefused();
    return err;
  }
  if (*pendingCb != nullptr) {
    TRACE(LibHdfsApi, Warn,
          "An asynchronous operation is already in progress. The results of this operation will "
          "be non-deterministic");
  }
  *pendingCb = cb;
  *pendingContext = context;
  // The callback and context are stored before this call because a worker may pick up the
  // operation at once. When the queue refuses it, no worker will run it, so the callback is
  // cleared and the entry released here.
  if (!client->enqueueOperation(this, isMutation)) {
    *pendingCb = nullptr;
    releaseEntry();
    sendRefused();
    return ENOBUFS;
  }
  return 0;
}

void VeskDBOpHandle::forgetStaleTable() {
  connection()->expireInode(vkdbInode);
  // The path cache may still name the fid that went stale; the reopen must walk the path afresh.
  tulmClient()->DeletePathFromCache(vkdbInode->getName());
}

int32_t VeskDBOpHandle::reopenTable(VeskCRowConstraint* rc, bool isMutation) {
  VeskDBConnectionHandle* conn = connection();
  // Kept aside because a successful prepareForEnqueue overwrites `vkdbInode`. The old entry also
  // supplies the path for the reopen, so it is released only after that.
  VeskDBTableInode* old = vkdbInode;
  // Has to precede the reopen, or the cache could answer with the same stale entry.
  forgetStaleTable();
  // The entry's own copy of the path: the inode's records a shortened one.
  const int32_t err = prepareForEnqueue(old->getNameText(), rc, isMutation);
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Could not prepare mutation request for enqueue. err = %s(%lld)",
          STRERROR(err), err);
    return err;
  }
  conn->releaseVeskTableInode(old);
  return 0;
}

int32_t VeskDBOpHandle::reenqueueHandle(VeskCRowConstraint* rc, bool isMutation) {
  if (int32_t err = reopenTable(rc, isMutation)) return err;
  // When the queue is full, the operation already holds the freshly opened entry, not the old one,
  // and goes on holding it until it is released or destroyed.
  if (VeskThreadPool::EnqueueHandle(this, /*failIfQueueFull=*/true)) return 0;
  TRACE(LibHdfsApi, Err, "Could not prepare mutation request for enqueue. err = %s(%lld)",
        STRERROR(ENOBUFS), ENOBUFS);
  return ENOBUFS;
}

}  // namespace vesk::db
