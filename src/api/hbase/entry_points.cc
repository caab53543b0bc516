// The exported connection, client and administration calls, each forwarding to its worker behind
// the wall that no exception passes.

#include "api/hbase/admin.h"
#include "api/hbase/callers_identity.h"
#include "api/hbase/client.h"
#include "api/hbase/connection.h"
#include "vesk_hb.h"

using namespace vesk::db;  // NOLINT(google-build-using-namespace): every call forwards there.

extern "C" {

// Passes a null user to the worker shared with hb_connection_create_as_user, which then builds no
// user identity, so the connection acts as the process user. A null `zk_quorum` is taken as
// "default", and `zk_root` is accepted but not read by the worker.
int32_t hb_connection_create(const char* zk_quorum, const char* zk_root,
                             hb_connection_t* connection_ptr) {
  // The lambda captures the parameters by reference. That holds only because it runs before this
  // call returns: its result is the return value.
  return Exported("hb_connection_create", [&] {
    return vkdb_connection_create(zk_quorum, zk_root, connection_ptr, nullptr);
  });
}

// The user comes before the out pointer here but after it in the worker, so the last two arguments
// change places. A null user gives the same connection as hb_connection_create.
int32_t hb_connection_create_as_user(const char* zk_quorum, const char* zk_root, const char* user,
                                     hb_connection_t* connection_ptr) {
  return Exported("hb_connection_create_as_user",
                  [&] { return vkdb_connection_create(zk_quorum, zk_root, connection_ptr, user); });
}

// Can block: once no client, admin or result is left, the worker waits for queued admin
// disconnects and a running cache flusher. With one client or one result still live it returns
// EBUSY before taking anything down, and the call can be made again later.
int32_t hb_connection_destroy(hb_connection_t connection) {
  return KeepingCallersIdentity("hb_connection_destroy",
                                [&] { return vkdb_connection_destroy(connection); });
}

int32_t hb_client_create(hb_connection_t connection, hb_client_t* client_ptr) {
  return Exported("hb_client_create", [&] { return vkdb_client_create(connection, client_ptr); });
}

int32_t hb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* extra) {
  return KeepingCallersIdentity("hb_client_flush",
                                [&] { return vkdb_client_flush(client, cb, extra); });
}

// The connection counts a client until its disconnect has run, not just until this call. A
// connection destroy that comes in between still finds the client and returns EBUSY.
int32_t hb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb, void* extra) {
  return KeepingCallersIdentity("hb_client_destroy",
                                [&] { return vkdb_client_destroy(client, cb, extra); });
}

int32_t hb_admin_create(hb_connection_t connection, hb_admin_t* admin_ptr) {
  return Exported("hb_admin_create", [&] { return vkdb_admin_create(connection, admin_ptr); });
}

// Unlike a client, an admin stops blocking the connection's destroy once its disconnect is queued.
// With 2 admins and 1 queued disconnect, the connection counts 2 - 1 = 1 as in use; when the
// second is queued too, it counts 0 and the shutdown waits for both.
int32_t hb_admin_destroy(hb_admin_t admin, hb_admin_disconnection_cb cb, void* extra) {
  return KeepingCallersIdentity("hb_admin_destroy",
                                [&] { return vkdb_admin_destroy(admin, cb, extra); });
}

// Neither name comes with a length, so both must be NUL-terminated, as in the other table calls of
// the admin.
int32_t hb_admin_table_exists(hb_admin_t admin, const char* name_space, const char* table_name) {
  return KeepingCallersIdentity("hb_admin_table_exists", [&] {
    return vkdb_admin_table_exists(admin, name_space, table_name);
  });
}

// There is no out parameter, so the table's state and any error share the one return value.
int32_t hb_admin_table_enabled(hb_admin_t admin, const char* name_space, const char* table_name) {
  return KeepingCallersIdentity("hb_admin_table_enabled", [&] {
    return vkdb_admin_table_enabled(admin, name_space, table_name);
  });
}

// `families` is only a pointer here, so `num_families` is the sole record of its length and must
// match the array.
int32_t hb_admin_table_create(hb_admin_t admin, const char* name_space, const char* table_name,
                              hb_columndesc families[], size_t num_families) {
  return KeepingCallersIdentity("hb_admin_table_create", [&] {
    return vkdb_admin_table_create(admin, name_space, table_name, families, num_families);
  });
}

int32_t hb_admin_table_add_column_family(hb_admin_t admin, const char* name_space,
                                         const char* table_name, hb_columndesc family) {
  return KeepingCallersIdentity("hb_admin_table_add_column_family", [&] {
    return vkdb_admin_table_add_column_family(admin, name_space, table_name, family);
  });
}

int32_t hb_admin_table_modify_column_family(hb_admin_t admin, const char* name_space,
                                            const char* table_name, hb_columndesc family) {
  return KeepingCallersIdentity("hb_admin_table_modify_column_family", [&] {
    return vkdb_admin_table_modify_column_family(admin, name_space, table_name, family);
  });
}

int32_t hb_admin_table_disable(hb_admin_t admin, const char* name_space, const char* table_name) {
  return KeepingCallersIdentity("hb_admin_table_disable", [&] {
    return vkdb_admin_table_disable(admin, name_space, table_name);
  });
}

int32_t hb_admin_table_enable(hb_admin_t admin, const char* name_space, const char* table_name) {
  return KeepingCallersIdentity("hb_admin_table_enable", [&] {
    return vkdb_admin_table_enable(admin, name_space, table_name);
  });
}

int32_t hb_admin_table_delete(hb_admin_t admin, const char* name_space, const char* table_name) {
  return KeepingCallersIdentity("hb_admin_table_delete", [&] {
    return vkdb_admin_table_delete(admin, name_space, table_name);
  });
}

// The family is bytes with a length, so it needs no NUL at its end, unlike the names in the admin
// calls.
int32_t hb_coldesc_create(const byte_t* family, size_t family_len, hb_columndesc* col_desc) {
  return Exported("hb_coldesc_create",
                  [&] { return vkdb_coldesc_create(family, family_len, col_desc); });
}

// The descriptor calls name no connection, client or admin, so they have no connection's user to
// act as and go through Exported, as the create calls do.
int32_t hb_coldesc_destroy(hb_columndesc c) {
  return Exported("hb_coldesc_destroy", [&] { return vkdb_coldesc_destroy(c); });
}

int32_t hb_coldesc_set_maxversions(hb_columndesc c, int32_t max_versions) {
  return Exported("hb_coldesc_set_maxversions",
                  [&] { return vkdb_coldesc_set_maxversions(c, max_versions); });
}

int32_t hb_coldesc_set_minversions(hb_columndesc c, int32_t min_versions) {
  return Exported("hb_coldesc_set_minversions",
                  [&] { return vkdb_coldesc_set_minversions(c, min_versions); });
}

int32_t hb_coldesc_set_ttl(hb_columndesc c, int32_t ttl) {
  return Exported("hb_coldesc_set_ttl", [&] { return vkdb_coldesc_set_ttl(c, ttl); });
}

// The flag goes on as the integer it came as; it is not reduced to 0 or 1 here.
int32_t hb_coldesc_set_inmemory(hb_columndesc c, int32_t in_memory) {
  return Exported("hb_coldesc_set_inmemory",
                  [&] { return vkdb_coldesc_set_inmemory(c, in_memory); });
}

}  // extern "C"
