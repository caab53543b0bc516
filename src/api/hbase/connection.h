// A connection of the asynchronous table interface: one cluster's client, optionally acting as
// another user, with its cache of open tables and the counts of the clients, admins and cache
// flushers that hang off it.
//
// Thread-safe. `connMutex` guards the counters, `inShutDown` and the whole table cache; every
// send, completion and result destroy of the connection takes it for one cache call. A missing
// table is opened under it, so a slow open holds up the connection's other operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/hbase/handle.h"
#include "api/hbase/table_cache.h"
#include "base/mutex.h"
#include "table/c_user_info.h"
#include "vesk_hb.h"

namespace vesk::db {

using fs::VeskCUserInfo;

class VeskDBAdminHandle;

class VeskDBConnectionHandle final : public VeskDBHandle {
 public:
  explicit VeskDBConnectionHandle(TulmClient* client);
  ~VeskDBConnectionHandle() override;

  // A new client or admin of this connection, counted until removed by its disconnect.
  VeskDBClientHandle* getClientHandle() EXCLUDES(connMutex);
  void removeClientHandle() EXCLUDES(connMutex);
  VeskDBAdminHandle* getAdminHandle() EXCLUDES(connMutex);
  // An admin's destroy has queued its disconnect, which ends with removeAdminHandle. The shutdown
  // waits for such disconnects: one asked for without a callback gives the caller nothing to
  // wait for before destroying the connection.
  void addAdminDisconnect() EXCLUDES(connMutex);
  void removeAdminHandle() EXCLUDES(connMutex);

  void addFlusher() EXCLUDES(connMutex);
  // Lets the next lookup queue the flusher again and wakes a waiting shutdown.
  void removeFlusher() EXCLUDES(connMutex);
  bool isShuttingDown() EXCLUDES(connMutex);

  // Results of the connection's tables, from their making to their destroy, each of which reaches
  // its table through the connection. `count` results are counted and hold `entry` with one
  // reference, under one lock, since a scan's batch makes up to 100 at once; they share it
  // (SharedTableHold). The last of them lets it go with releaseForResults, and each, after that,
  // counts itself out with resultGone.
  void holdForResults(VeskDBTableInode* entry, uint32_t count) EXCLUDES(connMutex);
  void releaseForResults(VeskDBTableInode* entry) EXCLUDES(connMutex);
  // The result no longer touches the connection.
  void resultGone() { numResults.fetch_sub(1, std::memory_order_release); }

  // EBUSY, traced, while a client, an admin or a result of the connection has not been destroyed:
  // each of them reaches its tables and its user through the connection. An admin whose destroy
  // has been queued no longer counts, since the shutdown waits for its disconnect. Else 0.
  int refuseIfInUse() EXCLUDES(connMutex);

  // Closes the cached tables and waits for a running flusher and for queued admin disconnects.
  // Clients and admins still counted are traced and forgotten.
  void shutdown() EXCLUDES(connMutex);

  // The table cache, each call under `connMutex`.
  //
  // A referenced entry for `tablePath` (NUL-terminated), to be given back with
  // releaseVeskTableInode. 0, or the open's error with `*entry` null. May open the table (remote
  // calls) and queue the flusher.
  int getVeskTableInode(const char* tablePath, VeskDBTableInode** entry) EXCLUDES(connMutex);
  // Null is allowed and does nothing.
  void releaseVeskTableInode(VeskDBTableInode* entry) EXCLUDES(connMutex);
  // One more reference on an entry already held, for a result that outlives its operation.
  void incRef(VeskDBTableInode* entry) EXCLUDES(connMutex);
  // After a stale table handle: the next lookup opens the table again.
  void expireInode(VeskDBTableInode* entry) EXCLUDES(connMutex);
  void expireTable(const char* tablePath) EXCLUDES(connMutex);
  std::vector<Inode*> getOverflowInodes() EXCLUDES(connMutex);
  // Writes the put buffers of every referenced table, and of old copies still held, and waits for
  // them, outside `connMutex`.
  void flushInodes(TulmClient* client) EXCLUDES(connMutex);
  int setTableEnabled(const char* tablePath, bool enabled) EXCLUDES(connMutex);
  int isTableEnabled(const char* tablePath, bool* enabled) EXCLUDES(connMutex);

  // Makes the calling thread's requests those of the connection's user (the process user when it
  // has none). 0, kErrImpersonationRefused when the process may no longer act for that user, or the
  // error of apiCommonSetThreadUser.
  int setThreadUser();

  TulmClient* getTulmClient() const { return tulmClient; }
  // Null when the connection acts as the process user.
  VeskCUserInfo* getUserInfo() const { return veskUserInfo.get(); }
  void setUserInfo(std::unique_ptr<VeskCUserInfo> info) { veskUserInfo = std::move(info); }

 private:
  fs::Mutex connMutex;
  fs::CondVar connCV;  // Broadcast when a flusher or an admin disconnect ends.
  uint32_t numClients GUARDED_BY(connMutex) = 0;
  uint32_t numAdmins GUARDED_BY(connMutex) = 0;
  // Moves without the mutex, since results of one batch go one by one; a destroy of the connection
  // that reads 0 meets no result that may still touch it.
  std::atomic<uint32_t> numResults = 0;
  uint32_t numFlushers GUARDED_BY(connMutex) = 0;
  uint32_t numAdminDisconnects GUARDED_BY(connMutex) = 0;  // Queued and not yet run.
  VeskDBTableCache veskTableCache GUARDED_BY(connMutex);
  bool inShutDown GUARDED_BY(connMutex) = false;
  VeskDBInodeFlusherHandle inodeFlusherHandle;
  TulmClient* tulmClient;  // Not owned; null after the shutdown.
  std::unique_ptr<VeskCUserInfo> veskUserInfo;
};

// The connection's entry and exit, forwarded to by the exported connection calls.
extern "C" {
int32_t vkdb_connection_create(const char* hosts, const char* dummy, hb_connection_t* conn_ptr,
                               const char* user);
int32_t vkdb_connection_destroy(hb_connection_t conn);
}

}  // namespace vesk::db
