// The exported row calls: each forwards to the call that does the work, behind the wall that no
// exception passes.

#include <algorithm>
#include <cstdint>

#include "api/hbase/callers_identity.h"
#include "api/hbase/row_calls.h"
#include "vesk_hb.h"

using namespace vesk::db;  // NOLINT(google-build-using-namespace): the entry points only forward.

extern "C" {

// The lambda captures the parameters by reference, so it has to run before this function returns.
// The string is the exported function's own name; keep the two in step when renaming.
int32_t hb_get_create(const byte_t* row_key, size_t row_key_len, hb_get_t* get_ptr) {
  return Exported("hb_get_create", [&] { return vkdb_get_create(row_key, row_key_len, get_ptr); });
}

// Goes through KeepingCallersIdentity rather than Exported, as do hb_mutation_send,
// hb_scanner_next and hb_scanner_destroy: the calls here that take a callback. `extra` is passed
// on untouched as the callback's context.
int32_t hb_get_send(hb_client_t client, hb_get_t get, hb_get_cb cb, void* extra) {
  return KeepingCallersIdentity("hb_get_send",
                                [&] { return vkdb_get_send(client, get, cb, extra); });
}

int32_t hb_get_set_table(hb_get_t get, const char* table, size_t table_len) {
  return Exported("hb_get_set_table", [&] { return vkdb_get_set_table(get, table, table_len); });
}

int32_t hb_get_set_namespace(hb_get_t get, const char* name_space, size_t name_space_len) {
  return Exported("hb_get_set_namespace",
                  [&] { return vkdb_get_set_namespace(get, name_space, name_space_len); });
}

int32_t hb_get_destroy(hb_get_t get) {
  return Exported("hb_get_destroy", [&] { return vkdb_get_destroy(get); });
}

int32_t hb_get_set_row(hb_get_t get, const byte_t* row_key, size_t row_key_len) {
  return Exported("hb_get_set_row", [&] { return vkdb_get_set_row(get, row_key, row_key_len); });
}

// The family is given as chars and the qualifier as bytes, each with its own length, so neither
// has to end in a NUL. hb_scanner_add_column takes the family as bytes instead.
int32_t hb_get_add_column(hb_get_t get, const char* family, size_t family_len,
                          const byte_t* qualifier, size_t qualifier_len) {
  return Exported("hb_get_add_column", [&] {
    return vkdb_get_add_column(get, family, family_len, qualifier, qualifier_len);
  });
}

// The length stays signed on its way through. Converting it to size_t here would turn -1 into a
// huge length before vkdb_get_set_filter could see the sign.
int32_t hb_get_set_filter(hb_get_t get, const byte_t* filter, int32_t filter_len) {
  return Exported("hb_get_set_filter",
                  [&] { return vkdb_get_set_filter(get, filter, filter_len); });
}

// Takes 32 bits where the scanner's counterpart takes an int8_t, so a count above 127 can be given
// for a get but not for a scan.
int32_t hb_get_set_num_versions(hb_get_t get, int32_t num_versions) {
  return Exported("hb_get_set_num_versions",
                  [&] { return vkdb_get_set_num_versions(get, num_versions); });
}

int32_t hb_get_set_timestamp(hb_get_t get, int64_t ts) {
  return Exported("hb_get_set_timestamp", [&] { return vkdb_get_set_timestamp(get, ts); });
}

// Both bounds have the same type, so a swap of min_ts and max_ts in the forward would compile
// unnoticed.
int32_t hb_get_set_timerange(hb_get_t get, int64_t min_ts, int64_t max_ts) {
  return Exported("hb_get_set_timerange",
                  [&] { return vkdb_get_set_timerange(get, min_ts, max_ts); });
}

int32_t hb_put_create(const byte_t* row_key, size_t row_key_len, hb_put_t* put) {
  return Exported("hb_put_create", [&] { return vkdb_put_create(row_key, row_key_len, put); });
}

int32_t hb_delete_create(const byte_t* row_key, size_t row_key_len, hb_delete_t* del) {
  return Exported("hb_delete_create",
                  [&] { return vkdb_delete_create(row_key, row_key_len, del); });
}

int32_t hb_increment_create(const byte_t* row_key, size_t row_key_len, hb_increment_t* inc) {
  return Exported("hb_increment_create",
                  [&] { return vkdb_increment_create(row_key, row_key_len, inc); });
}

int32_t hb_append_create(const byte_t* row_key, size_t row_key_len, hb_append_t* append) {
  return Exported("hb_append_create",
                  [&] { return vkdb_append_create(row_key, row_key_len, append); });
}

// The header declares one send for mutations and none for a single kind: puts, deletes, increments
// and appends all leave through here, as they share the setters for table, namespace and row.
int32_t hb_mutation_send(hb_client_t client, hb_mutation_t mutation, hb_mutation_cb cb,
                         void* extra) {
  return KeepingCallersIdentity("hb_mutation_send",
                                [&] { return vkdb_mutation_send(client, mutation, cb, extra); });
}

int32_t hb_mutation_destroy(hb_mutation_t mutation) {
  return Exported("hb_mutation_destroy", [&] { return vkdb_mutation_destroy(mutation); });
}

int32_t hb_mutation_set_namespace(hb_mutation_t mutation, const char* name_space,
                                  size_t name_space_len) {
  return Exported("hb_mutation_set_namespace", [&] {
    return vkdb_mutation_set_namespace(mutation, name_space, name_space_len);
  });
}

int32_t hb_mutation_set_table(hb_mutation_t mutation, const char* table, size_t table_len) {
  return Exported("hb_mutation_set_table",
                  [&] { return vkdb_mutation_set_table(mutation, table, table_len); });
}

// The C interface has an int where the inner call takes a bool. Any value but 0 counts as true: 1,
// 2 and -1 all ask for buffering.
int32_t hb_mutation_set_bufferable(hb_mutation_t mutation, int32_t bufferable) {
  return Exported("hb_mutation_set_bufferable",
                  [&] { return vkdb_mutation_set_bufferable(mutation, bufferable != 0); });
}

int32_t hb_mutation_set_row(hb_mutation_t mutation, const byte_t* row_key, size_t row_key_len) {
  return Exported("hb_mutation_set_row",
                  [&] { return vkdb_mutation_set_row(mutation, row_key, row_key_len); });
}

// The inner call takes a bool, so the enum shrinks to one question: was anything other than
// DURABILITY_USE_DEFAULT asked for? Two different non-default levels both arrive as true.
int32_t hb_mutation_set_durability(hb_mutation_t mutation, hb_durability_t durability) {
  return Exported("hb_mutation_set_durability", [&] {
    return vkdb_mutation_set_durability(mutation, durability != DURABILITY_USE_DEFAULT);
  });
}

int32_t hb_put_add_cell(hb_put_t put, const hb_cell_t* cell) {
  return Exported("hb_put_add_cell", [&] { return vkdb_put_add_cell(put, cell); });
}

// Has no timestamp parameter; a caller with a timestamp of its own uses hb_put_add_ts_column,
// which forwards to a separate call.
int32_t hb_put_add_column(hb_put_t put, const char* family, size_t family_len,
                          const byte_t* qualifier, size_t qualifier_len, const byte_t* value,
                          size_t value_len) {
  return Exported("hb_put_add_column", [&] {
    return vkdb_put_add_column(put, family, family_len, qualifier, qualifier_len, value, value_len);
  });
}

// Three pointer and length pairs come before the timestamp. The lengths are all size_t, so the
// compiler does not notice if two of them change places.
int32_t hb_put_add_ts_column(hb_put_t put, const char* family, size_t family_len,
                             const byte_t* qualifier, size_t qualifier_len, const byte_t* value,
                             size_t value_len, int64_t ts) {
  return Exported("hb_put_add_ts_column", [&] {
    return vkdb_put_add_ts_column(put, family, family_len, qualifier, qualifier_len, value,
                                  value_len, ts);
  });
}

// Has the same signature as hb_delete_add_column_exact and differs only in the call it forwards
// to. The compiler cannot tell the two apart, so check the name in the lambda after any edit.
int32_t hb_delete_add_column(hb_delete_t del, const char* family, size_t family_len,
                             const byte_t* qualifier, size_t qualifier_len, int64_t ts) {
  return Exported("hb_delete_add_column", [&] {
    return vkdb_delete_add_column(del, family, family_len, qualifier, qualifier_len, ts);
  });
}

int32_t hb_delete_add_column_exact(hb_delete_t del, const char* family, size_t family_len,
                                   const byte_t* qualifier, size_t qualifier_len, int64_t ts) {
  return Exported("hb_delete_add_column_exact", [&] {
    return vkdb_delete_add_column_exact(del, family, family_len, qualifier, qualifier_len, ts);
  });
}

int32_t hb_delete_set_timestamp(hb_delete_t del, int64_t ts) {
  return Exported("hb_delete_set_timestamp", [&] { return vkdb_delete_set_timestamp(del, ts); });
}

// The amount travels beside the cell as a signed 64-bit number, not inside the cell's value bytes.
int32_t hb_increment_add_column(hb_increment_t inc, const hb_cell_t* cell, int64_t amount) {
  return Exported("hb_increment_add_column",
                  [&] { return vkdb_increment_add_column(inc, cell, amount); });
}

int32_t hb_append_add_column(hb_append_t append, const hb_cell_t* cell) {
  return Exported("hb_append_add_column", [&] { return vkdb_append_add_column(append, cell); });
}

int32_t hb_result_get_key(hb_result_t result, const byte_t** row_key, size_t* row_key_len) {
  return Exported("hb_result_get_key",
                  [&] { return vkdb_result_get_key(result, row_key, row_key_len); });
}

int32_t hb_result_get_table(hb_result_t result, const char** table, size_t* table_len) {
  return Exported("hb_result_get_table",
                  [&] { return vkdb_result_get_table(result, table, table_len); });
}

int32_t hb_result_get_namespace(hb_result_t result, const char** name_space,
                                size_t* name_space_len) {
  return Exported("hb_result_get_namespace",
                  [&] { return vkdb_result_get_namespace(result, name_space, name_space_len); });
}

int32_t hb_result_get_cell_count(hb_result_t result, size_t* cell_count) {
  return Exported("hb_result_get_cell_count",
                  [&] { return vkdb_result_get_cell_count(result, cell_count); });
}

// The family and the qualifier select the cell; hb_result_get_cell_at selects by index instead.
// Both answer through cell_ptr, and the return value carries only the error.
int32_t hb_result_get_cell(hb_result_t result, const byte_t* family, size_t family_len,
                           const byte_t* qualifier, size_t qualifier_len,
                           const hb_cell_t** cell_ptr) {
  return Exported("hb_result_get_cell", [&] {
    return vkdb_result_get_cell(result, family, family_len, qualifier, qualifier_len, cell_ptr);
  });
}

int32_t hb_result_get_cell_at(hb_result_t result, size_t index, const hb_cell_t** cell_ptr) {
  return Exported("hb_result_get_cell_at",
                  [&] { return vkdb_result_get_cell_at(result, index, cell_ptr); });
}

// Answers with an array of cell pointers and their count through two out parameters, hence the
// three levels of indirection.
int32_t hb_result_get_cells(hb_result_t result, const hb_cell_t*** cells_ptr, size_t* num_cells) {
  return Exported("hb_result_get_cells",
                  [&] { return vkdb_result_get_cells(result, cells_ptr, num_cells); });
}

// Matters beyond the result itself: the results of one scan batch share a hold on their table,
// which lasts until the last of them is destroyed. One result that is kept therefore keeps the
// table held for the whole batch.
int32_t hb_result_destroy(hb_result_t result) {
  return Exported("hb_result_destroy", [&] { return vkdb_result_destroy(result); });
}

// Opens nothing: it makes the handle and counts it on the client. A missing or unusable table name
// shows only at the first hb_scanner_next.
int32_t hb_scanner_create(hb_client_t client, hb_scanner_t* scanner_ptr) {
  return Exported("hb_scanner_create", [&] { return vkdb_scanner_create(client, scanner_ptr); });
}

// The first call for a scanner opens the table on this thread, setting the thread user on the way,
// so it can take longer than later ones. Most failures reach `cb` while the call returns 0.
int32_t hb_scanner_next(hb_scanner_t scanner, hb_scanner_cb cb, void* extra) {
  return KeepingCallersIdentity("hb_scanner_next",
                                [&] { return vkdb_scanner_next(scanner, cb, extra); });
}

// When the pool's queue is full, the scanner is destroyed and `cb` runs on this thread before the
// call returns. A caller must not hold a lock here that its callback takes too.
int32_t hb_scanner_destroy(hb_scanner_t scanner, hb_scanner_destroy_cb cb, void* extra) {
  return KeepingCallersIdentity("hb_scanner_destroy",
                                [&] { return vkdb_scanner_destroy(scanner, cb, extra); });
}

// Like the other scanner setters, refused with EINVAL once the scan has started.
int32_t hb_scanner_set_table(hb_scanner_t scanner, const char* table, size_t table_len) {
  return Exported("hb_scanner_set_table",
                  [&] { return vkdb_scanner_set_table(scanner, table, table_len); });
}

int32_t hb_scanner_set_namespace(hb_scanner_t scanner, const char* name_space,
                                 size_t name_space_len) {
  return Exported("hb_scanner_set_namespace",
                  [&] { return vkdb_scanner_set_namespace(scanner, name_space, name_space_len); });
}

int32_t hb_scanner_set_start_row(hb_scanner_t scanner, const byte_t* start_row,
                                 size_t start_row_len) {
  return Exported("hb_scanner_set_start_row",
                  [&] { return vkdb_scanner_set_start_row(scanner, start_row, start_row_len); });
}

int32_t hb_scanner_set_end_row(hb_scanner_t scanner, const byte_t* end_row, size_t end_row_len) {
  return Exported("hb_scanner_set_end_row",
                  [&] { return vkdb_scanner_set_end_row(scanner, end_row, end_row_len); });
}

int32_t hb_scanner_set_num_versions(hb_scanner_t scanner, int8_t num_versions) {
  // Widened with its sign: -1 asks for every version.
  return Exported("hb_scanner_set_num_versions", [&] {
    // The count passes as 32 unsigned bits: 3 stays 3, and -1 becomes 4294967295. The step through
    // int32_t spells out the sign extension; going through uint8_t would make -1 arrive as 255.
    return vkdb_scanner_set_num_versions(scanner,
                                         static_cast<uint32_t>(static_cast<int32_t>(num_versions)));
  });
}

int32_t hb_scanner_set_num_max_rows(hb_scanner_t scanner, size_t cache_size) {
  // A larger count is as good as unbounded; cut to 32 bits, 2^32 would read as no rows at all.
  return Exported("hb_scanner_set_num_max_rows", [&] {
    // Clamped before the narrowing: 500 stays 500, while 4294967296 becomes 4294967295 instead of
    // 0. The explicit size_t is needed because std::min takes two arguments of one type. The
    // number becomes the scan's row maximum, from which scanNext derives its batch size.
    return vkdb_scanner_set_num_max_rows(
        scanner, static_cast<uint32_t>(std::min<size_t>(cache_size, UINT32_MAX)));
  });
}

// A negative length passes through unchanged; vkdb_scanner_set_filter is where it is dealt with.
int32_t hb_scanner_set_filter(hb_scanner_t scanner, const byte_t* filter, int32_t filter_len) {
  return Exported("hb_scanner_set_filter",
                  [&] { return vkdb_scanner_set_filter(scanner, filter, filter_len); });
}

// The qualifier may be null, and its length is then ignored. The family must have at least one
// byte.
int32_t hb_scanner_add_column(hb_scanner_t scanner, const byte_t* family, size_t family_len,
                              const byte_t* qualifier, size_t qualifier_len) {
  return Exported("hb_scanner_add_column", [&] {
    return vkdb_scanner_add_column(scanner, family, family_len, qualifier, qualifier_len);
  });
}

int32_t hb_scanner_set_timestamp(hb_scanner_t scanner, int64_t ts) {
  return Exported("hb_scanner_set_timestamp",
                  [&] { return vkdb_scanner_set_timestamp(scanner, ts); });
}

// Refused with EINVAL unless 0 <= min_ts < max_ts.
int32_t hb_scanner_set_timerange(hb_scanner_t scanner, int64_t min_ts, int64_t max_ts) {
  return Exported("hb_scanner_set_timerange",
                  [&] { return vkdb_scanner_set_timerange(scanner, min_ts, max_ts); });
}

}  // extern "C"
