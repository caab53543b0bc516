// Table administration on the caller's thread, and the column family descriptors it takes.
#pragma once

#include <cstdint>
#include <memory>

#include "api/hbase/handle.h"
#include "base/mutex.h"
#include "vesk_hb.h"

namespace vesk::fs {
class ColumnFamilyAttr;
class TulmClient;
}  // namespace vesk::fs

namespace vesk::db {

class VeskDBConnectionHandle;

// Made by vkdb_admin_create; its destroy queues it once on the normal pool, whose worker runs
// the disconnect callback and frees it. The administration calls hold no lock of the admin.
class VeskDBAdminHandle final : public VeskDBHandle {
 public:
  explicit VeskDBAdminHandle(VeskDBConnectionHandle* conn);
  ~VeskDBAdminHandle() override;

  // The disconnect, on a worker.
  void doWork() override;
  // Waits until no asynchronous request of the admin is in flight.
  void waitForFlush() EXCLUDES(adminHandleMtx);

  VeskDBConnectionHandle* getConnection() const { return vkdbConn; }
  fs::TulmClient* getTulmClient() const { return tulmClient; }

  // Records the disconnect callback, once the registry has let the admin go.
  void setDisconnect(hb_admin_disconnection_cb cb, void* context) EXCLUDES(adminHandleMtx);

 private:
  fs::Mutex adminHandleMtx;
  fs::CondVar adminCV;
  uint32_t numOutStandingAsyncRequests GUARDED_BY(adminHandleMtx) = 0;
  fs::TulmClient* tulmClient;
  VeskDBConnectionHandle* vkdbConn;
  hb_admin_disconnection_cb disconnectCb GUARDED_BY(adminHandleMtx) = nullptr;
  void* userContext GUARDED_BY(adminHandleMtx) = nullptr;
};

// The name and settings of one column family. Not thread-safe: the caller must not change it
// while an admin call reads it.
class VeskDBColDescHandle final : public VeskDBHandle {
 public:
  VeskDBColDescHandle(const byte_t* family, size_t familyLen);
  ~VeskDBColDescHandle() override;

  const char* getFamilyName() const { return familyName.get(); }
  fs::ColumnFamilyAttr* getSchFamily() const { return schFamily.get(); }

 private:
  std::unique_ptr<char[]> familyName;  // NUL-terminated copy.
  std::unique_ptr<fs::ColumnFamilyAttr> schFamily;
};

extern "C" {
int32_t vkdb_admin_create(hb_connection_t connection, hb_admin_t* admin_ptr);
int32_t vkdb_admin_destroy(hb_admin_t admin, hb_admin_disconnection_cb cb, void* userContext);
int32_t vkdb_admin_table_exists(hb_admin_t admin, const char* nameSpace, const char* tableName);
int32_t vkdb_admin_table_enabled(hb_admin_t admin, const char* nameSpace, const char* tableName);
int32_t vkdb_admin_table_create(hb_admin_t admin, const char* nameSpace, const char* tableName,
                                hb_columndesc families[], size_t numFamilies);
int32_t vkdb_admin_table_add_column_family(hb_admin_t admin, const char* nameSpace,
                                           const char* tableName, hb_columndesc family);
int32_t vkdb_admin_table_modify_column_family(hb_admin_t admin, const char* nameSpace,
                                              const char* tableName, hb_columndesc family);
int32_t vkdb_admin_table_disable(hb_admin_t admin, const char* nameSpace, const char* tableName);
int32_t vkdb_admin_table_enable(hb_admin_t admin, const char* nameSpace, const char* tableName);
int32_t vkdb_admin_table_delete(hb_admin_t admin, const char* nameSpace, const char* tableName);
int32_t vkdb_coldesc_create(const byte_t* family, size_t family_len, hb_columndesc* col_desc);
int32_t vkdb_coldesc_destroy(hb_columndesc c);
int32_t vkdb_coldesc_set_maxversions(hb_columndesc c, int32_t max_versions);
int32_t vkdb_coldesc_set_minversions(hb_columndesc c, int32_t min_versions);
int32_t vkdb_coldesc_set_ttl(hb_columndesc c, int32_t ttl);
int32_t vkdb_coldesc_set_inmemory(hb_columndesc c, int32_t in_memory);
}

}  // namespace vesk::db
