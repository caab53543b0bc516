// Table administration on the caller's thread, and the asynchronous end of an admin.

#include "api/hbase/admin.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "api/hbase/callers_identity.h"
#include "api/hbase/connection.h"
#include "api/hbase/row_calls.h"
#include "api/posix/path_operations.h"
#include "api/posix/registry.h"
#include "base/errors.h"
#include "client/file_attr.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver_schema.pb.h"
#include "table/api_common.h"
#include "table/api_tables.h"
#include "table/worker_pool.h"
#include "trace/trace.h"

namespace vesk::db {
namespace {

// The owner may read and write a new table; group and others may only read it.
constexpr int kTableMode = 0644;
// EnabledFlag's answer for a disabled table. It is negative so that it can't be mistaken for 0
// (enabled) or for a positive errno value.
constexpr int32_t kTableDisabled = -10001;

// What every table call does first: the checks in order, the table's path and the identity.
// `err` tells the first that failed.
struct TableCall {
  VeskDBAdminHandle* admin = nullptr;
  std::string path;
  int err = 0;
};

// `admin` has passed the gate (HandleUse), which the caller holds for the whole call.
TableCall BeginTableCall(VeskDBAdminHandle* admin, const char* tableName) {
  // Callers must look at `err` before anything else: after a refused name `path` is empty, and
  // after a failed setThreadUser it is filled in but the thread lacks the right identity.
  TableCall call;
  call.admin = admin;
  if (tableName == nullptr) {
    TRACE(LibHdfsApi, Err, "tableName is NULL");
    call.err = EINVAL;
    return call;
  }
  std::optional<std::string> path = fs::posix::getTablePath(tableName, strlen(tableName));
  if (!path) {
    TRACE(LibHdfsApi, Err, "Table %s could not be interpreted as a Vesk table", tableName);
    call.err = EINVAL;
    return call;
  }
  call.path = std::move(*path);
  // The enabled flag's calls may open the table into the connection's cache, so they too act as
  // the connection's user, not as whoever the thread last acted for.
  call.err = call.admin->getConnection()->setThreadUser();
  return call;
}

using AdminUse = HandleUse<VeskDBAdminHandle>;
using DescriptorUse = HandleUse<VeskDBColDescHandle>;

// Adds or modifies one family; the two differ only in the last call. The admin, the table name and
// identity, and the descriptor are checked in that order, so a bad table name is reported before a
// bad descriptor. Both handles stay in use until the return, which keeps the objects behind them
// in place during the work.
int ChangeFamily(const char* name, hb_admin_t handle, const char* tableName, hb_columndesc family,
                 bool add) {
  const AdminUse admin(name, handle, kAdminHandle);
  if (!admin) return admin.error();
  TableCall call = BeginTableCall(admin.get(), tableName);
  if (call.err != 0) return call.err;
  const DescriptorUse descriptor(name, family, kColumnDescriptorHandle);
  if (!descriptor) return descriptor.error();
  VeskDBColDescHandle* desc = descriptor.get();
  VeskDBConnectionHandle* conn = call.admin->getConnection();
  TulmClient* client = call.admin->getTulmClient();
  // Operations sent afterwards open the table again and see the new schema.
  conn->expireTable(call.path.c_str());
  int err = 0;
  Inode* inode = fs::apiCommonOpenTable(client, call.path.c_str(), nullptr, &err);
  // The open reports in two ways, by pointer and by `err`, and either one alone counts as failure.
  if (inode == nullptr || err != 0) {
    // A null inode with `err` still 0 would otherwise be returned as success.
    if (err == 0) err = EIO;
    TRACE(LibHdfsApi, Err, "Could not open table %s. err = %s(%lld)", call.path, fs::STRERROR(err),
          err);
    // A failed open may still have handed over an inode. It is owned here, so it has to be closed
    // on this road too.
    if (inode != nullptr) (void)client->Close(fs::InodeRef::Adopt(inode), true);
    return err;
  }
  // The schema calls go by fid and not by path. The inode stays open until they are done.
  const fs::Fid fid = inode->primaryFid();
  err = add ? fs::apiCommonCreateColumnFamily(client, fid, desc->getFamilyName(),
                                              *desc->getSchFamily())
            : fs::apiCommonModifyColumnFamily(client, fid, desc->getFamilyName(),
                                              *desc->getSchFamily());
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Failed to create column family on table %s, err: %s%lld)", tableName,
          fs::STRERROR(err), err);
  }
  (void)client->Close(fs::InodeRef::Adopt(inode), true);
  // This is the code of the schema change. The result of Close is dropped on purpose, so a change
  // that was made is not reported as failed.
  return err;
}

// One body for three calls: no value in `set` asks for the flag, true enables the table and false
// disables it.
int EnabledFlag(const char* name, hb_admin_t handle, const char* tableName,
                std::optional<bool> set) {
  const AdminUse admin(name, handle, kAdminHandle);
  if (!admin) return admin.error();
  TableCall call = BeginTableCall(admin.get(), tableName);
  if (call.err != 0) return call.err;
  VeskDBConnectionHandle* conn = call.admin->getConnection();
  // Tests whether a value is present, not what it is: disabling passes false and must still enter
  // this branch.
  if (set) {
    if (int err = conn->setTableEnabled(call.path.c_str(), *set)) {
      if (*set) {
        TRACE(LibHdfsApi, Err, "Could not enable table %s: %s(%d)", tableName, fs::STRERROR(err),
              err);
      } else {
        TRACE(LibHdfsApi, Err, "Could not disable table %s: %s(%d)", tableName, fs::STRERROR(err),
              err);
      }
      return err;
    }
    return 0;
  }
  bool enabled = true;
  if (int err = conn->isTableEnabled(call.path.c_str(), &enabled)) {
    TRACE(LibHdfsApi, Err, "Could not check if table %s is enabled: %s(%d)", tableName,
          fs::STRERROR(err), err);
    return err;
  }
  // Three kinds of result reach the caller of a query: 0 for enabled, -10001 for disabled, and the
  // error codes returned above.
  return enabled ? 0 : kTableDisabled;
}

}  // namespace

// Keeps the connection as a plain pointer and takes its client from it. Entering the handle is the
// last step, so the members are set before the registry knows of the admin.
VeskDBAdminHandle::VeskDBAdminHandle(VeskDBConnectionHandle* conn)
    : VeskDBHandle(ADMIN), tulmClient(conn->getTulmClient()), vkdbConn(conn) {
  fs::EnterHandle(HandedOut(this), kAdminHandle);
}

// The connection is not the admin's to free; only the pointer is cleared.
VeskDBAdminHandle::~VeskDBAdminHandle() { vkdbConn = nullptr; }

// The last act of an admin, run by a pool worker once vkdb_admin_destroy has queued it. The
// connection lets go of the admin first, then the user's callback hears of it, and then the object
// frees itself. It must therefore live on the heap, and nobody may touch it after this.
void VeskDBAdminHandle::doWork() {
  vkdbConn->removeAdminHandle();
  flushThreadTraceOutput();
  hb_admin_disconnection_cb cb;
  void* context;
  {
    // The callback is taken out under the lock but called after it is released, so user code never
    // runs with the mutex held. The exchange leaves null behind, so the same registration can't be
    // called twice.
    fs::MutexLock lock(adminHandleMtx);
    cb = std::exchange(disconnectCb, nullptr);
    context = userContext;
  }
  // The admin still exists while the callback runs, but is deleted right after, so user code must
  // not keep the pointer it is given here.
  if (cb != nullptr) CallBack(cb, 0, static_cast<VeskDBHandle*>(this), context);
  delete this;
}

// Blocks until no asynchronous request is outstanding. The caller must not hold `adminHandleMtx`,
// which is taken here.
void VeskDBAdminHandle::waitForFlush() {
  fs::MutexLock lock(adminHandleMtx);
  if (numOutStandingAsyncRequests == 0) return;
  // The count is read again after each wake-up, because a wait can end while requests are still
  // outstanding.
  while (numOutStandingAsyncRequests != 0) {
    TRACE(LibHdfsApi, Debug, " @@ Outstanding: %d", numOutStandingAsyncRequests);
    adminCV.Wait(adminHandleMtx);
  }
}

// Both fields change under one lock, so doWork can't pair a callback with another one's context. A
// later call replaces an earlier one that has not been used yet.
void VeskDBAdminHandle::setDisconnect(hb_admin_disconnection_cb cb, void* context) {
  fs::MutexLock lock(adminHandleMtx);
  disconnectCb = cb;
  userContext = context;
}

// The family comes as bytes with a length and need not end in a zero, so the copy gets one byte
// more: a name of 2 bytes takes 3. The length must already be bounded, as vkdb_coldesc_create sees
// to, because the addition would wrap at the largest size_t.
VeskDBColDescHandle::VeskDBColDescHandle(const byte_t* family, size_t familyLen)
    : VeskDBHandle(COLDESC),
      familyName(new char[familyLen + 1]),
      schFamily(std::make_unique<fs::ColumnFamilyAttr>()) {
  memcpy(familyName.get(), family, familyLen);
  familyName[familyLen] = '\0';
  // Entered last, when the name and the empty schema are in place for whoever looks the handle up.
  fs::EnterHandle(HandedOut(this), kColumnDescriptorHandle);
}

VeskDBColDescHandle::~VeskDBColDescHandle() = default;

extern "C" {

// The connection supplies the admin, and C code gets it in its HandedOut form. `*admin_ptr` is
// written only on success.
int32_t vkdb_admin_create(hb_connection_t connection, hb_admin_t* admin_ptr) {
  const HandleUse<VeskDBConnectionHandle> conn("hb_admin_create", connection, kConnectionHandle);
  if (!conn) return conn.error();
  if (admin_ptr == nullptr) {
    TRACE(LibHdfsApi, Err, "admin pointer is NULL");
    return EINVAL;
  }
  *admin_ptr = HandedOut(conn->getAdminHandle());
  return 0;
}

// Destroying is asynchronous: a return of 0 does not mean that the admin is gone. The callback, if
// there is one, tells when the disconnection is done.
int32_t vkdb_admin_destroy(hb_admin_t handle, hb_admin_disconnection_cb cb, void* userContext) {
  if (handle == nullptr && !fs::InForkedChild()) {
    TraceRefusal("hb_admin_destroy", fs::HandleCall(handle, kAdminHandle));
    // A null admin is reported through the callback, with EINVAL and no handle, while the return
    // value stays 0. A caller that passes no callback does not learn of it from the result.
    if (cb != nullptr) CallBack(cb, EINVAL, nullptr, userContext);
    return 0;
  }
  // The table calls in the admin end first; then a worker disconnects and frees it.
  return CloseHandleWhenFreeOf("hb_admin_destroy", handle, kAdminHandle, [=] {
    auto* admin = HandleObject<VeskDBAdminHandle>(handle);
    // The callback has to be stored, and the disconnect counted with the connection, before the
    // admin is queued: from then on a worker may run doWork and delete it at any moment, so
    // nothing may use `admin` after that.
    admin->setDisconnect(cb, userContext);
    admin->getConnection()->addAdminDisconnect();
    (void)fs::VeskThreadPool::EnqueueHandle(admin, false);
  });
}

int32_t vkdb_admin_table_exists(hb_admin_t handle, const char* /*nameSpace*/,
                                const char* tableName) {
  const AdminUse admin("hb_admin_table_exists", handle, kAdminHandle);
  if (!admin) return admin.error();
  TableCall call = BeginTableCall(admin.get(), tableName);
  if (call.err != 0) return call.err;
  // The lookup's own code is the answer: 0 when the path is found, otherwise the error that it
  // met.
  return fs::posix::lookupattr(call.admin->getTulmClient(), call.path);
}

int32_t vkdb_admin_table_create(hb_admin_t handle, const char* /*nameSpace*/, const char* tableName,
                                hb_columndesc families[], size_t numFamilies) {
  const AdminUse admin("hb_admin_table_create", handle, kAdminHandle);
  if (!admin) return admin.error();
  TableCall call = BeginTableCall(admin.get(), tableName);
  if (call.err != 0) return call.err;
  // A null array is fine as long as the count is 0; the table is then made without families.
  if (families == nullptr && numFamilies > 0) {
    TRACE(LibHdfsApi, Err, "column descriptor handle is NULL");
    return EINVAL;
  }
  // Each descriptor stays in the call until the table and its families are made.
  std::deque<DescriptorUse> descriptors;
  // All descriptors are entered before anything is created. If the third of three is bad, the call
  // ends here and no table has been made.
  for (size_t i = 0; i < numFamilies; ++i) {
    // A deque leaves its elements where they are as it grows, so this reference and the uses
    // already entered stay valid.
    const DescriptorUse& descriptor =
        descriptors.emplace_back("hb_admin_table_create", families[i], kColumnDescriptorHandle);
    if (!descriptor) return descriptor.error();
  }
  TulmClient* client = call.admin->getTulmClient();
  fs::Fid fid;
  // Fills in `fid`, by which the families below are added without another lookup of the path.
  if (int err = fs::apiCommonCreateTable(client, call.path, &fid, nullptr, kTableMode, nullptr,
                                         nullptr, {}, -1)) {
    TRACE(LibHdfsApi, Err, "CreateTable failed with error: %s(%lld)", fs::STRERROR(err), err);
    return err;
  }
  // Families are made in the order given, and the first failure ends the call. The table and the
  // families before it stay.
  for (const DescriptorUse& descriptor : descriptors) {
    const VeskDBColDescHandle* desc = descriptor.get();
    if (int err = fs::apiCommonCreateColumnFamily(client, fid, desc->getFamilyName(),
                                                  *desc->getSchFamily())) {
      TRACE(LibHdfsApi, Err, "Failed to create column family on table %s, err: %s%lld)", tableName,
            fs::STRERROR(err), err);
      return err;
    }
  }
  return 0;
}

int32_t vkdb_admin_table_add_column_family(hb_admin_t admin, const char* /*nameSpace*/,
                                           const char* tableName, hb_columndesc family) {
  return ChangeFamily("hb_admin_table_add_column_family", admin, tableName, family, true);
}

int32_t vkdb_admin_table_modify_column_family(hb_admin_t admin, const char* /*nameSpace*/,
                                              const char* tableName, hb_columndesc family) {
  return ChangeFamily("hb_admin_table_modify_column_family", admin, tableName, family, false);
}

int32_t vkdb_admin_table_delete(hb_admin_t handle, const char* /*nameSpace*/,
                                const char* tableName) {
  const AdminUse admin("hb_admin_table_delete", handle, kAdminHandle);
  if (!admin) return admin.error();
  TableCall call = BeginTableCall(admin.get(), tableName);
  if (call.err != 0) return call.err;
  TulmClient* client = call.admin->getTulmClient();
  // A table only: removing takes any plain file or empty directory just as well.
  fs::TulmClntFileAttr attr;
  if (int err = fs::posix::lookupattr(client, call.path, &attr)) {
    TRACE(LibHdfsApi, Err, "Table %s cannot be deleted, %s(%lld)", tableName, fs::STRERROR(err),
          err);
    return err;
  }
  // The lookup succeeded, so something is there, but of another kind. That is a wrong argument and
  // not a missing table, hence EINVAL.
  if (!attr.isTable()) {
    TRACE(LibHdfsApi, Err, "Table %s could not be interpreted as a Vesk table", tableName);
    return EINVAL;
  }
  // Done only after the checks, so a refused delete leaves the connection's cached table alone,
  // and before the removal, so the cached one does not outlive the table.
  call.admin->getConnection()->expireTable(call.path.c_str());
  return fs::posix::remove(client, call.path, false);
}

int32_t vkdb_admin_table_enabled(hb_admin_t admin, const char* /*nameSpace*/,
                                 const char* tableName) {
  return EnabledFlag("hb_admin_table_enabled", admin, tableName, std::nullopt);
}

int32_t vkdb_admin_table_disable(hb_admin_t admin, const char* /*nameSpace*/,
                                 const char* tableName) {
  return EnabledFlag("hb_admin_table_disable", admin, tableName, false);
}

int32_t vkdb_admin_table_enable(hb_admin_t admin, const char* /*nameSpace*/,
                                const char* tableName) {
  return EnabledFlag("hb_admin_table_enable", admin, tableName, true);
}

// Every argument is checked before the descriptor is allocated, so a refused call leaves nothing
// to free and `*col_desc` as it was.
int32_t vkdb_coldesc_create(const byte_t* family, size_t family_len, hb_columndesc* col_desc) {
  if (const int err = fs::CreateRefused("hb_coldesc_create")) return err;
  if (family == nullptr) {
    TRACE(LibHdfsApi, Err, "family name is NULL");
    return EINVAL;
  }
  if (family_len == 0) {
    TRACE(LibHdfsApi, Err, "family name len is 0");
    return EINVAL;
  }
  // Has to come before the constructor, which adds one to the length for the terminator and
  // allocates that much.
  if (TooLong(family_len)) return REFUSE_LENGTH("family name");
  if (col_desc == nullptr) {
    TRACE(LibHdfsApi, Err, "column descriptor handle pointer is NULL");
    return EINVAL;
  }
  *col_desc = HandedOut(new VeskDBColDescHandle(family, family_len));
  return 0;
}

int32_t vkdb_coldesc_destroy(hb_columndesc c) {
  // The close decides whether the object may go: when it fails, its code is returned and nothing
  // is deleted. Only after a successful close is the memory freed.
  if (int err = CloseHandleOf("hb_coldesc_destroy", c, kColumnDescriptorHandle)) return err;
  delete HandleObject<VeskDBColDescHandle>(c);
  return 0;
}

}  // extern "C"

namespace {

// The shared body of the setters: it enters the descriptor for the length of the call and lets
// `set` change its schema message. This touches the descriptor in memory only; a table sees the
// value when the descriptor is passed to a create, add or modify call.
template <typename Set>
int32_t SetFamilyField(const char* name, hb_columndesc c, Set set) {
  const DescriptorUse desc(name, c, kColumnDescriptorHandle);
  if (!desc) return desc.error();
  set(*desc->getSchFamily()->mutable_schfamily());
  return 0;
}

}  // namespace

extern "C" {

int32_t vkdb_coldesc_set_maxversions(hb_columndesc c, int32_t max_versions) {
  return SetFamilyField("hb_coldesc_set_maxversions", c,
                        [&](fs::SchemaFamily& f) { f.set_maxversions(max_versions); });
}

int32_t vkdb_coldesc_set_minversions(hb_columndesc c, int32_t min_versions) {
  return SetFamilyField("hb_coldesc_set_minversions", c,
                        [&](fs::SchemaFamily& f) { f.set_minversions(min_versions); });
}

// Takes seconds. 30 days are 2,592,000 seconds and so 2,592,000,000 milliseconds, which is more
// than the 2,147,483,647 that an int32_t holds.
int32_t vkdb_coldesc_set_ttl(hb_columndesc c, int32_t ttl) {
  // Milliseconds, formed in 64 bits: in 32 they overflow above 24 days.
  return SetFamilyField("hb_coldesc_set_ttl", c,
                        [&](fs::SchemaFamily& f) { f.set_ttl(int64_t{ttl} * 1000); });
}

// C callers pass an int, and any value other than 0 counts as true, so 2 and -1 both turn it on.
int32_t vkdb_coldesc_set_inmemory(hb_columndesc c, int32_t in_memory) {
  return SetFamilyField("hb_coldesc_set_inmemory", c,
                        [&](fs::SchemaFamily& f) { f.set_inmemory(in_memory != 0); });
}

}  // extern "C"

}  // namespace vesk::db
