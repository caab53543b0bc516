// The row calls of the asynchronous table interface: gets, mutations, scanners and results. The
// exported hb_* functions of vesk_hb.h forward to these, which do the work.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trace/trace.h"
#include "vesk_hb.h"

namespace vesk::fs {
class Inode;
class TulmClient;
class VeskCCell;
}  // namespace vesk::fs

namespace vesk::db {

extern "C" {

// ---- Gets ----
int32_t vkdb_get_create(const byte_t* rk, size_t rk_len, hb_get_t* get_ptr);
int32_t vkdb_get_set_table(hb_get_t get, const char* tableName, size_t tableLen);
int32_t vkdb_get_set_namespace(hb_get_t get, const char* nameSpace, size_t nameSpaceLen);
int32_t vkdb_get_set_row(hb_get_t get, const uint8_t* rowKey, size_t rowKeyLen);
int32_t vkdb_get_add_column(hb_get_t get, const char* family, size_t familyLen,
                            const uint8_t* qualifier, size_t qualLen);
int32_t vkdb_get_set_filter(hb_get_t get, const byte_t* filter, int32_t filterLen);
int32_t vkdb_get_set_num_versions(hb_get_t get, int32_t numVersions);
int32_t vkdb_get_set_timestamp(hb_get_t get, int64_t ts);
int32_t vkdb_get_set_timerange(hb_get_t get, int64_t min_ts, int64_t max_ts);
int32_t vkdb_get_send(hb_client_t client, hb_get_t get, hb_get_cb cb, void* userContext);
int32_t vkdb_get_destroy(hb_get_t get);

// ---- Mutations ----
int32_t vkdb_put_create(const byte_t* rk, size_t rkLen, hb_put_t* put);
int32_t vkdb_delete_create(const byte_t* rk, size_t rkLen, hb_delete_t* del);
int32_t vkdb_increment_create(const byte_t* rk, size_t rkLen, hb_increment_t* inc);
int32_t vkdb_append_create(const byte_t* rk, size_t rkLen, hb_append_t* append);
int32_t vkdb_mutation_set_table(hb_mutation_t mutation, const char* table, size_t tLen);
int32_t vkdb_mutation_set_namespace(hb_mutation_t mutation, const char* ns, size_t nsLen);
int32_t vkdb_mutation_set_row(hb_mutation_t mutation, const byte_t* rk, size_t rkLen);
int32_t vkdb_mutation_set_bufferable(hb_mutation_t mutation, bool bufferable);
int32_t vkdb_mutation_set_durability(hb_mutation_t mutation, bool durability);
int32_t vkdb_mutation_destroy(hb_mutation_t mutation);
int32_t vkdb_put_add_column(hb_put_t put, const char* family, size_t familyLen,
                            const byte_t* qualifier, size_t qualLen, const byte_t* value,
                            size_t valLen);
int32_t vkdb_put_add_ts_column(hb_put_t put, const char* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen, const byte_t* value,
                               size_t valLen, int64_t timestamp);
int32_t vkdb_put_add_cell(hb_put_t put, const hb_cell_t* cell);
int32_t vkdb_append_add_column(hb_append_t append, const hb_cell_t* cell);
int32_t vkdb_increment_add_column(hb_increment_t inc, const hb_cell_t* cell, int64_t amt);
int32_t vkdb_delete_add_column(hb_delete_t del, const char* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen, int64_t timestamp);
int32_t vkdb_delete_add_column_exact(hb_delete_t del, const char* family, size_t familyLen,
                                     const byte_t* qualifier, size_t qualLen, int64_t timestamp);
int32_t vkdb_delete_set_timestamp(hb_delete_t del, int64_t timestamp);
int32_t vkdb_mutation_send(hb_client_t client, hb_mutation_t mutation, hb_mutation_cb cb,
                           void* userContext);

// ---- Scanners ----
int32_t vkdb_scanner_create(hb_client_t client, hb_scanner_t* scanner_ptr);
int32_t vkdb_scanner_set_table(hb_scanner_t scanner, const char* table, size_t tableLen);
int32_t vkdb_scanner_set_namespace(hb_scanner_t scanner, const char* nameSpace,
                                   size_t nameSpaceLen);
int32_t vkdb_scanner_set_start_row(hb_scanner_t scanner, const byte_t* startRow,
                                   size_t startRowLen);
int32_t vkdb_scanner_set_end_row(hb_scanner_t scanner, const byte_t* stopRow, size_t stopRowLen);
int32_t vkdb_scanner_set_num_versions(hb_scanner_t scanner, uint32_t numVersions);
int32_t vkdb_scanner_set_num_max_rows(hb_scanner_t scanner, uint32_t maxRows);
int32_t vkdb_scanner_set_filter(hb_scanner_t scanner, const byte_t* filter, int32_t filterLen);
int32_t vkdb_scanner_set_timestamp(hb_scanner_t scanner, int64_t ts);
int32_t vkdb_scanner_set_timerange(hb_scanner_t scanner, int64_t min_ts, int64_t max_ts);
int32_t vkdb_scanner_add_column(hb_scanner_t scanner, const byte_t* family, size_t familyLen,
                                const byte_t* qualifier, size_t qualLen);
int32_t vkdb_scanner_next(hb_scanner_t scanner, hb_scanner_cb cb, void* userContext);
int32_t vkdb_scanner_destroy(hb_scanner_t scanner, hb_scanner_destroy_cb cb, void* userContext);

// ---- Results ----
int32_t vkdb_result_get_key(hb_result_t result, const byte_t** rk, size_t* rk_len);
int32_t vkdb_result_get_table(hb_result_t result, const char** tableName, size_t* tableLen);
int32_t vkdb_result_get_namespace(hb_result_t result, const char** nameSpace, size_t* nameSpaceLen);
int32_t vkdb_result_get_cell_count(hb_result_t result, size_t* cellCount);
int32_t vkdb_result_get_cell(hb_result_t result, const byte_t* family, size_t familyLen,
                             const byte_t* qualifier, size_t qualLen, const hb_cell_t** cell_ptr);
int32_t vkdb_result_get_cell_at(hb_result_t result, size_t index, const hb_cell_t** cell_ptr);
int32_t vkdb_result_get_cells(hb_result_t result, const hb_cell_t*** cells_ptr, size_t* numCells);
int32_t vkdb_result_destroy(hb_result_t result);

}  // extern "C"

// A new cell record (malloc'd, released with free) pointing at the bytes of `cell`. Always 0.
int create_hb_cell(fs::VeskCCell* cell, const hb_cell_t** out);
// Names the cell's family by its id: 0, or 12 when the table has no such family. A cell that
// does not own its bytes keeps the name it had, since the fetched name would not outlive the call.
int populate_family_name(fs::TulmClient* client, fs::Inode* inode, fs::VeskCCell* cell);

// The refusal of an argument: `text` traced at error level from the line that refuses it, and 22.
#define REFUSE_ARGUMENT(text)             \
  ([&]() -> int32_t {                     \
    TRACE(LibHdfsApi, Err, "%s", (text)); \
    return EINVAL;                        \
  }())

// The longest key, name, qualifier or value that a call takes. The put path refuses a row of
// 2147483647 bytes or more, which such a string alone would make; a longer one names nothing that a
// table can hold, and is refused with E2BIG before anything of it is read or copied.
inline constexpr size_t kLongestBytes = 2147483646;

inline bool TooLong(size_t len) { return len > kLongestBytes; }

// The refusal of a length beyond kLongestBytes, traced as REFUSE_ARGUMENT traces: E2BIG.
#define REFUSE_LENGTH(what)                                    \
  ([&]() -> int32_t {                                          \
    TRACE(LibHdfsApi, Err, "%s len is more than %lld", (what), \
          static_cast<long long>(::vesk::db::kLongestBytes));  \
    return E2BIG;                                              \
  }())

// Whether a name given with its length holds a NUL byte, which would end it early wherever it is
// used as a C string (a table name would then reach another table).
inline bool HoldsNul(const char* bytes, size_t len) {
  return std::string_view(bytes, len).find('\0') != std::string_view::npos;
}

// Bytes given as pointer and length, for a trace; empty when there are none.
inline std::string_view TextOf(const void* bytes, size_t len) {
  return bytes == nullptr ? std::string_view()
                          : std::string_view(static_cast<const char*>(bytes), len);
}

}  // namespace vesk::db
