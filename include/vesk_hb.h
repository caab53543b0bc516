/*
 * The asynchronous C table interface of libDuveDadent: connections, clients, table
 * administration, gets, mutations, scanners and their results.
 *
 *     hb_connection_t conn;
 *     hb_client_t client;
 *     hb_connection_create(NULL, NULL, &conn);
 *     hb_client_create(conn, &client);
 *
 *     hb_put_t put;
 *     hb_put_create((const byte_t*)"row1", 4, &put);
 *     hb_mutation_set_table(put, "/tables/t", 9);
 *     hb_put_add_column(put, "f", 1, (const byte_t*)"q", 1, (const byte_t*)"v", 1);
 *     hb_mutation_send(client, put, on_put, NULL);   (on_put destroys the put)
 *
 *     hb_client_flush(client, on_flush, NULL);
 *     hb_client_destroy(client, on_client_gone, NULL);  (then, after its callback:)
 *     hb_connection_destroy(conn);
 *
 * Answers. Every call answers 0 or an error code: 22 for a NULL handle, pointer or name, an
 * empty name, a table name holding a NUL byte, a negative timestamp, a filter nested more than 100
 * filters deep, a handle of another kind than the call expects, or a table name without a leading
 * "/" that no rule maps to a path (see "Table names" in docs/configuration.md); 7 for a key, name,
 * qualifier or value of 2147483647 bytes or more, which no row can hold, before anything of it is
 * read; 16 for a mutation sent again while in flight. A handle that is not a live one of the kind
 * the call expects (never made, destroyed, being destroyed, or of another kind) is refused with 22
 * at once, without the call's callback, which would be handed what is no such handle; a send,
 * flush or destroy given a NULL handle calls its callback with 22, as for its other early
 * failures. Others are those of the cluster, passed on: 2 for a
 * missing table or column family, 17 for a table that exists, 105 when the work queue is full (its
 * bound, fs.vesk.pool.queue.max_size, 10000 by default, counts every send that no worker has taken
 * yet, a put waiting behind an earlier one of its row as well; its workers wait while a table's put
 * buffers or the background writes are at their bounds, so a slow server fills it, and small puts
 * are pushed back as large ones are; and while as many callbacks wait to be made, so that callbacks
 * slower than the server push back too), 116 when a table was recreated
 * under an open handle, 95 for a durability (none can be set). Answers
 * that are not errors: -10001 from hb_admin_table_enabled for a disabled table, and 1 from the
 * connection calls when the cluster cannot be reached; they give 2 when the cluster list, or
 * conf/dbclient.conf, is not where $VESK_HOME says, and VESK_ENOTICKET (20020) when the cluster is
 * secure and the user has no ticket for it (the trace names the file looked for), VESK_EBADTICKET
 * (20021) for a ticket that is not valid.
 *
 * A broken connection to a server gives the code that it was closed with, whatever strerror()
 * calls it: hdfs.h lists them (1, 7, 14, 72, 104, 111).
 *
 * Callbacks. Sends return at once; their callbacks run later on the library's worker threads, or
 * on the caller's thread when the call fails early. A callback may destroy the handle it was
 * called for, and may send again. One that blocks holds up other callbacks behind it. A callback
 * written in C++ must not let an exception out: it would end the process on the library's thread.
 *
 * Bytes. Row keys, table names, namespaces, families, qualifiers and values given to gets,
 * mutations and scanners are referenced, not copied: keep them until the operation's callback has
 * run (for a scanner, until it is destroyed). A result owns its row key and cells: they stay
 * readable until hb_result_destroy, whatever happens to the buffers of the call that produced it.
 *
 * Exit. Puts and deletes are written in the background, in batches: those whose callbacks have not
 * run when the program exits are lost, with no line to say so. hb_client_flush, or
 * hb_client_destroy whose callback has run, writes them first.
 *
 * Lifetimes. Results and scanners refer to the client of the call that made them: destroy every
 * one of them before that client, and clients and admins before their connection.
 *
 * Threads. Any thread may call anything, but one handle must not be changed by two threads at
 * once. A destroy waits for the calls that other threads are making on the handle, and a call that
 * comes after it is refused (22); the address of a destroyed handle may be handed out again for a
 * new handle of its kind, which a call with the old one then reaches.
 *
 * fork(). The child of a process that has connected has none of the library's threads. In it every
 * call on a handle fails at once with ECHILD, without its callback, and every create (of a
 * connection, a put, a get, a column descriptor) fails at once with ECHILD before any thread starts
 * or socket opens; each refusal is a line on standard error saying why. The child may still exit.
 *
 * Configuration. The connection reads conf/dbclient.conf and the cluster list below $VESK_HOME,
 * and fails without either; an empty conf/dbclient.conf will do.
 *
 * Trace. The library writes nothing to standard output. Why a call failed is told on standard
 * error, in ERROR lines for routine outcomes too (a table that exists, a cell that a result
 * lacks). fs.vesk.trace in conf/dbclient.conf sets the level of the client's lines, and
 * hb_log_set_level that of this interface's own; hb_log_set_stream sends a thread's lines to a
 * file of the caller's.
 */
#ifndef VESK_HB_H_
#define VESK_HB_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The platform's codes for tickets, which strerror() does not know; every interface gives them. */
#ifndef VESK_ENOTICKET
#define VESK_ENOTICKET 20020  /* The cluster is secure and the user has no ticket for it. */
#define VESK_EBADTICKET 20021 /* The user's ticket is not valid: expired, or not for this user. */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ---- */

typedef uint8_t byte_t;

/* Handles. Each is made by its create call and ends with its destroy call. */
typedef void* hb_connection_t; /* One cluster, as one user. */
typedef void* hb_client_t;     /* Sends operations; flushed and destroyed asynchronously. */
typedef void* hb_admin_t;      /* Table administration, on the caller's thread. */
typedef void* hb_columndesc;   /* The name and settings of one column family. */
typedef void* hb_get_t;
typedef void* hb_mutation_t; /* Any of the four kinds below. */
typedef hb_mutation_t hb_put_t;
typedef hb_mutation_t hb_delete_t;
typedef hb_mutation_t hb_increment_t;
typedef hb_mutation_t hb_append_t;
typedef void* hb_scanner_t;
typedef void* hb_result_t; /* One row; the caller destroys it. */

/* One cell. The byte fields are bounded by their lengths, not by a NUL. */
typedef struct hb_cell_type {
  byte_t* row;
  size_t row_len;
  byte_t* family;
  size_t family_len;
  byte_t* qualifier;
  size_t qualifier_len;
  byte_t* value;
  size_t value_len;
  int64_t ts;     /* The version. */
  int64_t flags_; /* 0 in every cell the library makes. */
  void* private_; /* NULL in every cell the library makes. */
} hb_cell_t;

typedef enum {
  DURABILITY_USE_DEFAULT = 0,
  DURABILITY_SKIP_WAL = 1,
  DURABILITY_ASYNC_WAL = 2,
  DURABILITY_SYNC_WAL = 3,
  DURABILITY_FSYNC_WAL = 4
} hb_durability_t;

typedef enum {
  HBASE_LOG_LEVEL_INVALID = 0,
  HBASE_LOG_LEVEL_FATAL = 1,
  HBASE_LOG_LEVEL_ERROR = 2,
  HBASE_LOG_LEVEL_WARN = 3,
  HBASE_LOG_LEVEL_INFO = 4,
  HBASE_LOG_LEVEL_DEBUG = 5,
  HBASE_LOG_LEVEL_TRACE = 6
} HBaseLogLevel;

/* Callbacks. The last argument is the context given to the call. */
typedef void (*hb_mutation_cb)(int32_t err, hb_client_t client, hb_mutation_t mutation,
                               hb_result_t result, void* extra);
typedef void (*hb_get_cb)(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result,
                          void* extra);
/* The results belong to the caller; the array holding them only lasts the call. No results
 * means the scan has ended. */
typedef void (*hb_scanner_cb)(int32_t err, hb_scanner_t scanner, hb_result_t* results,
                              size_t num_results, void* extra);
typedef void (*hb_scanner_destroy_cb)(int32_t err, hb_scanner_t scanner, void* extra);
typedef void (*hb_client_flush_cb)(int32_t err, hb_client_t client, void* extra);
typedef void (*hb_client_disconnection_cb)(int32_t err, hb_client_t client, void* extra);
typedef void (*hb_admin_disconnection_cb)(int32_t err, hb_admin_t admin, void* extra);

/* ---- Connections ---- */

/* `zk_quorum` is a list host[:port],host[:port] of the cluster's RADIs, or NULL for the default
 * cluster; `zk_root` is ignored. The connection is stored even when the worker threads fail to
 * start, together with their error. A cluster that cannot be reached gives 1, which is no errno
 * value (strerror calls it EPERM): the trace names the cluster and the addresses tried. */
int32_t hb_connection_create(const char* zk_quorum, const char* zk_root,
                             hb_connection_t* connection_ptr);
/* As `user`. Another user than the process's own needs the right to act for others (on a secure
 * cluster, that of the ticket); without it the call fails with EPERM. That and an unknown name
 * (EINVAL) leave `*connection_ptr` as it was. */
int32_t hb_connection_create_as_user(const char* zk_quorum, const char* zk_root, const char* user,
                                     hb_connection_t* connection_ptr);
/* Closes the connection's tables. Destroy its clients, admins and results first, and wait for
 * their callbacks; the disconnect of an admin destroyed without a callback is waited for here.
 * While a client, an admin or a result of it has not been destroyed, the call is refused with 16
 * (busy) and the connection stays. */
int32_t hb_connection_destroy(hb_connection_t connection);

/* ---- Clients ---- */

int32_t hb_client_create(hb_connection_t connection, hb_client_t* client_ptr);
/* Calls back, with 0, once every mutation sent on the client before the call has completed. Unlike
 * the destroys of admins and scanners, this and hb_client_destroy need a callback: without one they
 * answer 22 and do nothing.
 *
 * When every mutation that the flush waits for has left the work queue, the call itself pushes the
 * connection's put buffers out and waits until those open or being written at the call have been
 * written, as a table's flush does: on the caller's thread, for as long as those writes take. That
 * is at most fs.vesk.rpc.timeout (300 s by default) for each try of a write on a soft mount, and
 * until the servers answer on a hard mount; rows that a server answers with 11 (busy) are sent
 * again, a second apart at most, for as long as it answers so, on either mount. hb_client_destroy
 * does the same. */
int32_t hb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* extra);
/* Calls back, with 0, once no operation of the client is outstanding, then frees the client. It
 * may block as hb_client_flush does. While a scanner made on the client has not been destroyed,
 * the destroy is refused through its callback, with 16 (busy), and the client stays. */
int32_t hb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb, void* extra);

/* ---- Administration ---- */

/* The namespace of these calls is ignored; a table name that starts with "/" is its path. */
int32_t hb_admin_create(hb_connection_t connection, hb_admin_t* admin_ptr);
/* Frees the admin on a worker thread, then calls back with 0; `cb` may be NULL. */
int32_t hb_admin_destroy(hb_admin_t admin, hb_admin_disconnection_cb cb, void* extra);
/* 0 when the table exists, else the error of its lookup (2 when there is none). */
int32_t hb_admin_table_exists(hb_admin_t admin, const char* name_space, const char* table_name);
/* 0 when enabled, -10001 when disabled. The flag is this connection's own and lasts while the
 * table stays open in it; reads and writes ignore it. */
int32_t hb_admin_table_enabled(hb_admin_t admin, const char* name_space, const char* table_name);
/* A table or family whose creation may have reached the server without an answer is not told the
 * failure of the copy sent again (17, exists, or a retry asked for until the tries run out), since
 * the first may have made it: the call gives 110 (ETIMEDOUT), which means that its outcome is not
 * known, and makes none of the families after it.
 * hb_admin_table_exists tells whether the table is there; adding a family again gives 17 if it
 * is there.
 * A family that is refused (a bad setting, no room) ends the call with its code, but the table
 * stays, with the families made before it: add the rest with hb_admin_table_add_column_family, or
 * delete the table before creating it again, which else gives 17. */
int32_t hb_admin_table_create(hb_admin_t admin, const char* name_space, const char* table_name,
                              hb_columndesc families[], size_t num_families);
int32_t hb_admin_table_add_column_family(hb_admin_t admin, const char* name_space,
                                         const char* table_name, hb_columndesc family);
int32_t hb_admin_table_modify_column_family(hb_admin_t admin, const char* name_space,
                                            const char* table_name, hb_columndesc family);
int32_t hb_admin_table_disable(hb_admin_t admin, const char* name_space, const char* table_name);
int32_t hb_admin_table_enable(hb_admin_t admin, const char* name_space, const char* table_name);
/* Only a table is deleted; any other path gives 22. */
int32_t hb_admin_table_delete(hb_admin_t admin, const char* name_space, const char* table_name);

/* A descriptor holds a copy of the name. */
int32_t hb_coldesc_create(const byte_t* family, size_t family_len, hb_columndesc* col_desc);
int32_t hb_coldesc_destroy(hb_columndesc c);
int32_t hb_coldesc_set_maxversions(hb_columndesc c, int32_t max_versions);
int32_t hb_coldesc_set_minversions(hb_columndesc c, int32_t min_versions);
/* In seconds. */
int32_t hb_coldesc_set_ttl(hb_columndesc c, int32_t ttl);
int32_t hb_coldesc_set_inmemory(hb_columndesc c, int32_t in_memory);

/* ---- Gets ---- */

int32_t hb_get_create(const byte_t* row_key, size_t row_key_len, hb_get_t* get_ptr);
/* The callback gets the row as a result, with no cells when the row does not exist. EBUSY, with
 * no callback, while an earlier send of the get has not called back. */
int32_t hb_get_send(hb_client_t client, hb_get_t get, hb_get_cb cb, void* extra);
int32_t hb_get_set_table(hb_get_t get, const char* table, size_t table_len);
int32_t hb_get_set_namespace(hb_get_t get, const char* name_space, size_t name_space_len);
/* EBUSY, leaving the get, while a send of it has not called back. */
int32_t hb_get_destroy(hb_get_t get);
int32_t hb_get_set_row(hb_get_t get, const byte_t* row_key, size_t row_key_len);
/* A NULL qualifier asks for the whole family. */
int32_t hb_get_add_column(hb_get_t get, const char* family, size_t family_len,
                          const byte_t* qualifier, size_t qualifier_len);
/* A filter of the language of docs/filters.md, parsed at once. A text that is not one gives 22 and
 * leaves the get without a filter; the trace tells where parsing stopped. */
int32_t hb_get_set_filter(hb_get_t get, const byte_t* filter, int32_t filter_len);
int32_t hb_get_set_num_versions(hb_get_t get, int32_t num_versions);
/* Versions from `ts` up to and excluding `ts` + 1. */
int32_t hb_get_set_timestamp(hb_get_t get, int64_t ts);
/* Versions from the lower to, excluding, the higher of the two. */
int32_t hb_get_set_timerange(hb_get_t get, int64_t min_ts, int64_t max_ts);

/* ---- Mutations ---- */

int32_t hb_put_create(const byte_t* row_key, size_t row_key_len, hb_put_t* put);
/* Deletes the whole row unless columns are added. */
int32_t hb_delete_create(const byte_t* row_key, size_t row_key_len, hb_delete_t* del);
int32_t hb_increment_create(const byte_t* row_key, size_t row_key_len, hb_increment_t* inc);
int32_t hb_append_create(const byte_t* row_key, size_t row_key_len, hb_append_t* append);
/* Puts and deletes are bufferable unless set otherwise: their callbacks come once the buffered
 * rows are written, which hb_client_flush hastens. Each gets its own row's answer, which is 110
 * (ETIMEDOUT) for a row that a try without an answer may have stored before the call failed. A
 * put that reached the server without an answer is sent again, and the server stamps a cell put
 * without a timestamp at each copy that it stores: the value may then be there as two versions,
 * which push older ones out of a family that keeps few (put A, then put B whose answer was lost,
 * can leave B twice in a family of two versions, and A gone). Cells given their own timestamps are
 * the same versions at every copy. A mutation sent again before the callback of its last send has
 * run is refused with 16 (busy) and no callback; the earlier send goes on. An increment or append
 * that may have reached the server without an answer is not sent again, since a second copy would
 * count or append twice: its callback gets 110 (ETIMEDOUT), which means that its outcome is not
 * known, and a get of the row tells it. A mutation of a row whose earlier one has not yet been
 * handed on waits behind it, holding a place of the work queue: past the queue's bound the send
 * is refused with 105, its callback called on the sender's thread, whatever its row. */
int32_t hb_mutation_send(hb_client_t client, hb_mutation_t mutation, hb_mutation_cb cb,
                         void* extra);
/* EBUSY, leaving the mutation, while a send of it has not called back. */
int32_t hb_mutation_destroy(hb_mutation_t mutation);
int32_t hb_mutation_set_namespace(hb_mutation_t mutation, const char* name_space,
                                  size_t name_space_len);
int32_t hb_mutation_set_table(hb_mutation_t mutation, const char* table, size_t table_len);
/* Puts and deletes only. */
int32_t hb_mutation_set_bufferable(hb_mutation_t mutation, int32_t bufferable);
int32_t hb_mutation_set_row(hb_mutation_t mutation, const byte_t* row_key, size_t row_key_len);
/* 95 for any mutation: the cluster decides. */
int32_t hb_mutation_set_durability(hb_mutation_t mutation, hb_durability_t durability);
int32_t hb_put_add_cell(hb_put_t put, const hb_cell_t* cell);
/* 22 for an empty qualifier or value, which hb_put_add_cell stores, as the Java interface does: a
 * column of its own, and an empty value. */
int32_t hb_put_add_column(hb_put_t put, const char* family, size_t family_len,
                          const byte_t* qualifier, size_t qualifier_len, const byte_t* value,
                          size_t value_len);
int32_t hb_put_add_ts_column(hb_put_t put, const char* family, size_t family_len,
                             const byte_t* qualifier, size_t qualifier_len, const byte_t* value,
                             size_t value_len, int64_t ts);
/* The versions up to `ts`; a NULL qualifier deletes the family, and an empty one the column whose
 * qualifier is empty. */
int32_t hb_delete_add_column(hb_delete_t del, const char* family, size_t family_len,
                             const byte_t* qualifier, size_t qualifier_len, int64_t ts);
/* The version `ts` alone. A delete holds deletions of one of the two kinds only. */
int32_t hb_delete_add_column_exact(hb_delete_t del, const char* family, size_t family_len,
                                   const byte_t* qualifier, size_t qualifier_len, int64_t ts);
int32_t hb_delete_set_timestamp(hb_delete_t del, int64_t ts);
/* Adds `amount` to the counter in the cell's column. A counter is 8 bytes: an int64_t as it lies in
 * memory, in the machine's byte order. A column without a value counts from 0; one whose value is
 * anything else, such as the text "1", fails the increment with 22. The result's cell holds the new
 * count in the same form. */
int32_t hb_increment_add_column(hb_increment_t inc, const hb_cell_t* cell, int64_t amount);
int32_t hb_append_add_column(hb_append_t append, const hb_cell_t* cell);

/* ---- Results ---- */

int32_t hb_result_get_key(hb_result_t result, const byte_t** row_key, size_t* row_key_len);
/* The table and namespace given to the operation, which the result only refers to. */
int32_t hb_result_get_table(hb_result_t result, const char** table, size_t* table_len);
int32_t hb_result_get_namespace(hb_result_t result, const char** name_space,
                                size_t* name_space_len);
int32_t hb_result_get_cell_count(hb_result_t result, size_t* cell_count);
/* The latest version of the column, or 2 when the result has none. */
int32_t hb_result_get_cell(hb_result_t result, const byte_t* family, size_t family_len,
                           const byte_t* qualifier, size_t qualifier_len,
                           const hb_cell_t** cell_ptr);
int32_t hb_result_get_cell_at(hb_result_t result, size_t index, const hb_cell_t** cell_ptr);
/* Every cell. The array comes from malloc and the caller frees it with free; the cells it points
 * to belong to the result. */
int32_t hb_result_get_cells(hb_result_t result, const hb_cell_t*** cells_ptr, size_t* num_cells);
/* Before the result's client is destroyed. */
int32_t hb_result_destroy(hb_result_t result);

/* ---- Scanners ---- */

/* The setters refuse once the first hb_scanner_next has been called. */
int32_t hb_scanner_create(hb_client_t client, hb_scanner_t* scanner_ptr);
/* Calls back with the next rows, at most 100 and at most the maximum set. */
int32_t hb_scanner_next(hb_scanner_t scanner, hb_scanner_cb cb, void* extra);
/* Before the scanner's client is destroyed; `cb` may be NULL. While a next is out the destroy is
 * refused through its callback, with 22, and the scanner goes on. */
int32_t hb_scanner_destroy(hb_scanner_t scanner, hb_scanner_destroy_cb cb, void* extra);
int32_t hb_scanner_set_table(hb_scanner_t scanner, const char* table, size_t table_len);
int32_t hb_scanner_set_namespace(hb_scanner_t scanner, const char* name_space,
                                 size_t name_space_len);
int32_t hb_scanner_set_start_row(hb_scanner_t scanner, const byte_t* start_row,
                                 size_t start_row_len);
/* The first row not scanned. */
int32_t hb_scanner_set_end_row(hb_scanner_t scanner, const byte_t* end_row, size_t end_row_len);
/* -1 (any negative count) asks for every version. */
int32_t hb_scanner_set_num_versions(hb_scanner_t scanner, int8_t num_versions);
/* The rows of one batch; a count above 4294967295 is taken as that. */
int32_t hb_scanner_set_num_max_rows(hb_scanner_t scanner, size_t cache_size);
/* As hb_get_set_filter: after a 22 the scanner has no filter, and would read every row. */
int32_t hb_scanner_set_filter(hb_scanner_t scanner, const byte_t* filter, int32_t filter_len);
int32_t hb_scanner_add_column(hb_scanner_t scanner, const byte_t* family, size_t family_len,
                              const byte_t* qualifier, size_t qualifier_len);
int32_t hb_scanner_set_timestamp(hb_scanner_t scanner, int64_t ts);
/* `min_ts` must be below `max_ts`. */
int32_t hb_scanner_set_timerange(hb_scanner_t scanner, int64_t min_ts, int64_t max_ts);

/* ---- Logging ---- */

/* Writes one line into the library's trace output, whatever the level:
 *   2026-01-31 12:00:00,123 WARN  4711@file.c(function#42): message */
void hb_log_message(HBaseLogLevel level, int line, const char* file_name, const char* func_name,
                    const char* message);
/* printf-formats into a buffer of the calling thread, valid until its next call there. A text of
 * more than 4095 characters keeps its first 4085, followed by "...(NNNNN)": how many characters
 * beyond 4086 the whole text had, at most 99999. A NULL format gives "". */
const char* hb_format_log_message(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Sends the calling thread's trace lines to `stream`. */
void hb_log_set_stream(FILE* stream);
/* The level last set, for callers to consult. Initially INFO. */
HBaseLogLevel hb_log_get_level(void);
/* Sets the level of the trace lines of the C interfaces themselves (modules LibHbaseApi and
 * LibHdfsApi); INVALID gives back their defaults. Lines of hb_log_message are written whatever the
 * level, and those of the layers below follow fs.vesk.trace. Values outside INVALID to TRACE are
 * refused, with an ERROR line. */
void hb_log_set_level(HBaseLogLevel level);

#ifdef __cplusplus
}
#endif

#endif /* VESK_HB_H_ */
