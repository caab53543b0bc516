// Making and ending connections, their counters, and the table cache under the connection's lock.

#include "api/hbase/connection.h"

#include <unistd.h>

#include <cerrno>

#include "api/hbase/admin.h"
#include "api/hbase/client.h"
#include "api/posix/client_list.h"
#include "api/posix/options.h"
#include "api/posix/registry.h"
#include "base/errors.h"
#include "client/api_identity.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "cluster/cluster_conf.h"
#include "table/api_common.h"
#include "table/worker_pool.h"
#include "trace/trace.h"

namespace vesk::db {
namespace {

// The identity of a connection made "as user", or null with `*err` set.
std::unique_ptr<VeskCUserInfo> MakeUserInfo(TulmClient* client, const char* user, int* err) {
  // Acting as the process user all the same would give the caller rights it did not ask for.
  if ((*err = client->MayActAs(user)) != 0) return nullptr;
  int uid = 0;
  if ((*err = fs::GetUid(user, &uid)) != 0) {
    TRACE(LibHdfsApi, Err, "Unable to get user id for the user %s", user);
    return nullptr;
  }
  auto info = std::make_unique<VeskCUserInfo>(user);
  const uid_t processUid = getuid();
  if (static_cast<uid_t>(uid) != processUid) {
    TRACE(LibHdfsApi, Debug, "Process user %d is impersonating user %d(%s)", processUid, uid, user);
    info->setImpersonating(true);
  }
  if ((*err = fs::apiCommonGetUserInfo(client, info.get())) != 0) {
    TRACE(LibHdfsApi, Err, "Unable to get user info for user %s", user);
    return nullptr;
  }
  return info;
}

}  // namespace

VeskDBConnectionHandle::VeskDBConnectionHandle(TulmClient* client)
    : VeskDBHandle(CONNECTION),
      veskTableCache(client),
      inodeFlusherHandle(this),
      tulmClient(client) {
  fs::EnterHandle(HandedOut(this), kConnectionHandle);
}

VeskDBConnectionHandle::~VeskDBConnectionHandle() {
  TRACE(LibHdfsApi, Debug, "Destroying VeskDBConnectionHandle");
}

VeskDBClientHandle* VeskDBConnectionHandle::getClientHandle() {
  auto* client = new VeskDBClientHandle(this);
  fs::MutexLock lock(connMutex);
  ++numClients;
  return client;
}

void VeskDBConnectionHandle::removeClientHandle() {
  fs::MutexLock lock(connMutex);
  --numClients;
}

VeskDBAdminHandle* VeskDBConnectionHandle::getAdminHandle() {
  auto* admin = new VeskDBAdminHandle(this);
  fs::MutexLock lock(connMutex);
  ++numAdmins;
  return admin;
}

void VeskDBConnectionHandle::addAdminDisconnect() {
  fs::MutexLock lock(connMutex);
  ++numAdminDisconnects;
}

void VeskDBConnectionHandle::removeAdminHandle() {
  // Under the lock, as in removeFlusher: a waiting shutdown may delete the connection next.
  fs::MutexLock lock(connMutex);
  --numAdmins;
  --numAdminDisconnects;
  connCV.SignalAll();
}

void VeskDBConnectionHandle::addFlusher() {
  fs::MutexLock lock(connMutex);
  ++numFlushers;
}

void VeskDBConnectionHandle::removeFlusher() {
  // Broadcast before unlocking: once the lock is free, a waiting shutdown may delete the
  // connection and its condition variable with it.
  fs::MutexLock lock(connMutex);
  --numFlushers;
  connCV.SignalAll();
}

bool VeskDBConnectionHandle::isShuttingDown() {
  fs::MutexLock lock(connMutex);
  return inShutDown;
}

void VeskDBConnectionHandle::holdForResults(VeskDBTableInode* entry, uint32_t count) {
  fs::MutexLock lock(connMutex);
  veskTableCache.incRef(entry);
  numResults.fetch_add(count, std::memory_order_relaxed);
}

void VeskDBConnectionHandle::releaseForResults(VeskDBTableInode* entry) {
  fs::MutexLock lock(connMutex);
  veskTableCache.releaseVeskTableInode(entry);
}

int VeskDBConnectionHandle::refuseIfInUse() {
  fs::MutexLock lock(connMutex);
  const uint32_t admins = numAdmins - numAdminDisconnects;
  const uint32_t results = numResults.load(std::memory_order_acquire);
  if (numClients == 0 && admins == 0 && results == 0) return 0;
  TRACE(LibHdfsApi, Err,
        "hb_connection_destroy: %u clients, %u admins and %u results of the connection are not "
        "destroyed yet",
        numClients, admins, results);
  return EBUSY;
}

void VeskDBConnectionHandle::shutdown() {
  fs::MutexLock lock(connMutex);
  inShutDown = true;
  // Admins being destroyed are no longer outstanding, but their disconnects still use the
  // connection.
  while (numAdminDisconnects != 0) connCV.Wait(connMutex);
  if (numClients != 0) {
    TRACE(LibHdfsApi, Warn, "There are still %d outstanding clients for this connection",
          numClients);
    numClients = 0;
  }
  if (numAdmins != 0) {
    TRACE(LibHdfsApi, Warn, "There are still %d outstanding admins for this connection", numAdmins);
    numAdmins = 0;
  }
  veskTableCache.shutdown();
  while (numFlushers != 0) connCV.Wait(connMutex);
  lock.Unlock();
  tulmClient = nullptr;
}

int VeskDBConnectionHandle::getVeskTableInode(const char* tablePath, VeskDBTableInode** entry) {
  fs::MutexLock lock(connMutex);
  bool cleanupRequired = false;
  const int err = veskTableCache.getVeskTableInode(tablePath, entry, &cleanupRequired);
  if (numFlushers == 0 && cleanupRequired) {
    numFlushers = 1;
    // The refusing form: the connection's lock is never held while waiting for the pool.
    if (!fs::VeskThreadPool::EnqueueHandle(&inodeFlusherHandle, true)) numFlushers = 0;
  }
  return err;
}

void VeskDBConnectionHandle::releaseVeskTableInode(VeskDBTableInode* entry) {
  fs::MutexLock lock(connMutex);
  veskTableCache.releaseVeskTableInode(entry);
}

void VeskDBConnectionHandle::incRef(VeskDBTableInode* entry) {
  fs::MutexLock lock(connMutex);
  veskTableCache.incRef(entry);
}

void VeskDBConnectionHandle::expireInode(VeskDBTableInode* entry) {
  fs::MutexLock lock(connMutex);
  veskTableCache.expireInode(entry);
}

void VeskDBConnectionHandle::expireTable(const char* tablePath) {
  fs::MutexLock lock(connMutex);
  veskTableCache.expireTable(tablePath);
}

std::vector<Inode*> VeskDBConnectionHandle::getOverflowInodes() {
  fs::MutexLock lock(connMutex);
  return veskTableCache.getOverflowInodes();
}

void VeskDBConnectionHandle::flushInodes(TulmClient* client) {
  std::vector<VeskDBTableInode*> tables;
  {
    fs::MutexLock lock(connMutex);
    for (VeskDBTableInode* entry = veskTableCache.getRefedList(); entry != nullptr;
         entry = entry->getNext()) {
      veskTableCache.incRef(entry);
      tables.push_back(entry);
    }
    // A table made again leaves its old copy open for the operations that hold it; their rows
    // may still wait in its buffers.
    for (VeskDBTableInode* entry = veskTableCache.getExpiredList(); entry != nullptr;
         entry = entry->getNext()) {
      if (entry->getRef() == 0) continue;
      veskTableCache.incRef(entry);
      tables.push_back(entry);
    }
  }
  for (VeskDBTableInode* entry : tables) {
    // The recorded error of a background flush stays for the mutation it belongs to.
    (void)entry->getInode()->FlushPutBuffersKeepingError(*client);
    releaseVeskTableInode(entry);
  }
}

int VeskDBConnectionHandle::setTableEnabled(const char* tablePath, bool enabled) {
  VeskDBTableInode* entry = nullptr;
  if (int err = getVeskTableInode(tablePath, &entry)) {
    TRACE(LibHdfsApi, Err, "Unable to open table %s: %s(%lld)", tablePath, fs::STRERROR(err), err);
    return err;
  }
  entry->getInode()->setEnabled(enabled);
  releaseVeskTableInode(entry);
  return 0;
}

int VeskDBConnectionHandle::isTableEnabled(const char* tablePath, bool* enabled) {
  VeskDBTableInode* entry = nullptr;
  if (int err = getVeskTableInode(tablePath, &entry)) {
    TRACE(LibHdfsApi, Err, "Unable to open table %s: %s(%lld)", tablePath, fs::STRERROR(err), err);
    return err;
  }
  *enabled = entry->getInode()->isEnabled();
  releaseVeskTableInode(entry);
  return 0;
}

int VeskDBConnectionHandle::setThreadUser() {
  // A connection made while the process could act for its user has its calls refused once it no
  // longer can; that refusal is the common layer's, as for every binding.
  const int err = fs::apiCommonSetThreadUser(tulmClient, veskUserInfo.get());
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", fs::STRERROR(err), err);
  }
  return err;
}

extern "C" int32_t vkdb_connection_create(const char* hosts, const char* /*dummy*/,
                                          hb_connection_t* conn_ptr, const char* user) {
  if (const int err = fs::CreateRefused(user == nullptr ? "hb_connection_create"
                                                        : "hb_connection_create_as_user")) {
    if (conn_ptr != nullptr) *conn_ptr = nullptr;
    return err;
  }
  if (conn_ptr == nullptr) {
    TRACE(LibHdfsApi, Err, "connection handle pointer is NULL");
    return EINVAL;
  }
  TulmClient* client = fs::posix::connectVeskDBCluster(hosts != nullptr ? hosts : "default");
  if (client == nullptr) {
    const int err = errno;
    TRACE(LibHdfsApi, Err, "Failed to connect to VeskDB");
    *conn_ptr = nullptr;
    // A cluster list or an options file that is not where VESK_HOME says is no unreachable
    // cluster.
    if (fs::TraceUnreadableClusterList() == ENOENT) return ENOENT;
    if (fs::posix::DbClientConfMissing()) return ENOENT;
    // No ticket is no unreachable cluster: the code is the one that every front gives.
    if (err == fs::kErrNoTicket || err == fs::kErrInvalidTicket) return err;
    if (err == ENOENT) fs::posix::TraceHostWithoutAddress("hb_connection_create", hosts);
    return 1;
  }
  std::unique_ptr<VeskCUserInfo> info;
  if (user != nullptr) {
    int err = 0;
    info = MakeUserInfo(client, user, &err);
    if (info == nullptr) {
      fs::posix::LeaveClient(client);
      return err;
    }
  }
  auto* conn = new VeskDBConnectionHandle(client);
  conn->setUserInfo(std::move(info));
  const int err = fs::VeskThreadPool::Init();
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Unable to initialize the Vesk Thread Pool: %s(%d)", fs::STRERROR(err),
          err);
  }
  *conn_ptr = HandedOut(conn);
  return err;
}

extern "C" int32_t vkdb_connection_destroy(hb_connection_t connection) {
  // The clients and admins of the connection use it until they are gone: its destroy waits for
  // the calls in it, such as a client's create, and then refuses while one of them is live.
  if (int err = CloseHandleOf("hb_connection_destroy", connection, kConnectionHandle, [&] {
        return HandleObject<VeskDBConnectionHandle>(connection)->refuseIfInUse();
      })) {
    return err;
  }
  auto* conn = HandleObject<VeskDBConnectionHandle>(connection);
  conn->setUserInfo(nullptr);
  TulmClient* client = conn->getTulmClient();
  conn->shutdown();
  delete conn;
  // The connection's tables are closed: the client may be freed once its other users have left.
  fs::posix::LeaveClient(client);
  flushThreadTraceOutput();
  return 0;
}

}  // namespace vesk::db
