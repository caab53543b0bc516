/* A whole C program of the asynchronous table interface, from its connection to its exit: it makes
 * a table with two families, writes versions, reads them back by column, time range and version
 * count, deletes a version, a family and a row, scans in batches, and destroys all it made. It
 * prints what it reads, and exits with 1 at the first call that fails. */

#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesk_hb.h"

static const char kTable[] = "/c99";

/* One static lock and condition serve all the call_t records. Being static, they outlive any
   record, so finish can still unlock after the waiter has seen its count and its stack frame is
   about to go. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

/* One asynchronous call, and what its callback left. */
typedef struct {
  /* A count, not a flag: several callbacks may share one record, as a put and its flush do. */
  int done;
  /* The first error reported, kept even if later callbacks succeed. */
  int32_t err;
  /* Set by on_get alone; whoever waits for the get must destroy it. */
  hb_result_t result;
  size_t rows;
} call_t;

/* Exits without destroying anything. The message goes to standard output, among the lines the
   program prints for its reads. */
static void check(int32_t err, const char* what) {
  if (err != 0) {
    printf("%s failed: %d\n", what, (int)err);
    exit(1);
  }
}

/* Must be a callback's last step: once the lock is released the waiter may return, and a call_t on
   its stack is gone. */
static void finish(call_t* call, int32_t err, hb_result_t result, size_t rows) {
  pthread_mutex_lock(&lock);
  if (err != 0 && call->err == 0) call->err = err;
  call->result = result;
  call->rows = rows;
  ++call->done;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* Waits for a running total, so a record used again needs its done set back to 0 first. The error
   is read after the unlock, which holds only if count covers each callback still due on the
   record. */
static void await_calls(call_t* call, int count, const char* what) {
  pthread_mutex_lock(&lock);
  while (call->done < count) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  check(call->err, what);
}

static void on_mutation(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                        void* extra) {
  (void)client;
  /* Result and mutation are destroyed before finish, so that nothing of the operation is left once
     the waiter goes on. */
  if (result != NULL) hb_result_destroy(result);
  hb_mutation_destroy(mutation);
  finish(extra, err, NULL, 0);
}

static void on_get(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* extra) {
  (void)client;
  /* The get goes but its result is handed on, since a result may outlive its operation. */
  hb_get_destroy(get);
  finish(extra, err, result, 0);
}

static void on_client(int32_t err, hb_client_t client, void* extra) {
  (void)client;
  finish(extra, err, NULL, 0);
}

static void on_admin(int32_t err, hb_admin_t admin, void* extra) {
  (void)admin;
  finish(extra, err, NULL, 0);
}

static void on_batch(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t count,
                     void* extra) {
  size_t i;
  (void)scanner;
  /* Rows are only counted, so each is destroyed here; finish then passes the count, and 0 tells
     print_batches that the scan is over. */
  for (i = 0; i < count; ++i) hb_result_destroy(results[i]);
  finish(extra, err, NULL, count);
}

static void on_scanner_gone(int32_t err, hb_scanner_t scanner, void* extra) {
  (void)scanner;
  finish(extra, err, NULL, 0);
}

static const byte_t* bytes(const char* text) { return (const byte_t*)text; }

/* Serves puts and deletes alike. The record lives on this stack, so the function may return only
   after both callbacks, the mutation's and the flush's, in whichever order they come. */
static void send_and_wait(hb_client_t client, hb_mutation_t mutation, const char* what) {
  call_t call = {0, 0, NULL, 0};
  check(hb_mutation_set_table(mutation, kTable, strlen(kTable)), what);
  check(hb_mutation_send(client, mutation, on_mutation, &call), what);
  /* Without the flush a buffered mutation could wait for a threshold to push it out, and the wait
     below with it. */
  check(hb_client_flush(client, on_client, &call), what);
  await_calls(&call, 2, what);
}

/* Reads one column of row r1 and prints its versions, newest first. */
static void print_column(hb_client_t client, const char* family, int32_t versions, int64_t from,
                         int64_t to) {
  call_t call = {0, 0, NULL, 0};
  hb_get_t get;
  size_t count = 0, i;
  check(hb_get_create(bytes("r1"), 2, &get), "get");
  check(hb_get_set_table(get, kTable, strlen(kTable)), "get table");
  check(hb_get_add_column(get, family, strlen(family), bytes("q"), 1), "get column");
  check(hb_get_set_num_versions(get, versions), "get versions");
  /* An upper bound of 0 stands for no time range at all, so callers pass 0, 0 to read any time. */
  if (to > 0) check(hb_get_set_timerange(get, from, to), "get time range");
  check(hb_get_send(client, get, on_get, &call), "get send");
  await_calls(&call, 1, "get");
  /* A row or family that is gone is no error: the count is 0 and the line ends after the column's
     name. */
  check(hb_result_get_cell_count(call.result, &count), "cell count");
  printf("%s:q", family);
  for (i = 0; i < count; ++i) {
    /* The cell is only borrowed from the result, which therefore is destroyed after the last
       print. */
    const hb_cell_t* cell;
    check(hb_result_get_cell_at(call.result, i, &cell), "cell");
    /* The value is printed by its length, as nothing promises a terminating zero. */
    printf(" %.*s@%" PRId64, (int)cell->value_len, (const char*)cell->value, cell->ts);
  }
  printf("\n");
  hb_result_destroy(call.result);
}

/* Scans rows from k000 in batches and prints the size of each. */
static void print_batches(hb_client_t client, size_t max_rows, const char* end) {
  call_t gone = {0, 0, NULL, 0};
  hb_scanner_t scanner;
  size_t rows = 0;
  check(hb_scanner_create(client, &scanner), "scanner");
  check(hb_scanner_set_table(scanner, kTable, strlen(kTable)), "scanner table");
  check(hb_scanner_set_start_row(scanner, bytes("k000"), 4), "start row");
  /* The end row is left out: k000 to k020 in fives gives 5 5 5 5 0, the last row being k019. */
  if (end != NULL) check(hb_scanner_set_end_row(scanner, bytes(end), strlen(end)), "end row");
  /* With 0 the scanner keeps its own batch size, which splits the 250 rows into 100 100 50 0. */
  if (max_rows > 0) check(hb_scanner_set_num_max_rows(scanner, max_rows), "max rows");
  printf("batches");
  do {
    /* A new record each round starts with done at 0. Awaiting it before the next call keeps one
       batch in flight at a time. */
    call_t batch = {0, 0, NULL, 0};
    check(hb_scanner_next(scanner, on_batch, &batch), "next");
    await_calls(&batch, 1, "next");
    rows = batch.rows;
    printf(" %zu", rows);
  } while (rows > 0);
  printf("\n");
  check(hb_scanner_destroy(scanner, on_scanner_gone, &gone), "scanner destroy");
  await_calls(&gone, 1, "scanner destroy");
}

int main(void) {
  hb_connection_t connection;
  hb_admin_t admin;
  hb_client_t client;
  hb_columndesc families[2];
  hb_put_t put;
  hb_delete_t del;
  hb_get_t get;
  call_t call = {0, 0, NULL, 0};
  /* A put refers to its key's bytes until its callback, so each of the 250 puts needs a buffer of
     its own that lasts until the wait after the loop. */
  char keys[250][16];
  int i;

  check(hb_connection_create(NULL, NULL, &connection), "connection");
  check(hb_admin_create(connection, &admin), "admin");
  check(hb_coldesc_create(bytes("f1"), 2, &families[0]), "family");
  check(hb_coldesc_create(bytes("f2"), 2, &families[1]), "family");
  /* Room for the three versions of f1:q written below, so that they can be read back together. */
  check(hb_coldesc_set_maxversions(families[0], 5), "max versions");
  check(hb_admin_table_create(admin, NULL, kTable, families, 2), "table create");
  check(hb_coldesc_destroy(families[0]), "family destroy");
  check(hb_coldesc_destroy(families[1]), "family destroy");
  /* Prints the call's error code and not a truth value: 0 while the table is there, 2 once it is
     deleted. */
  printf("exists %d\n", (int)hb_admin_table_exists(admin, NULL, kTable));
  check(hb_client_create(connection, &client), "client");

  /* Filters are parsed as they are set; a refused one answers 22 and prints nothing. */
  check(hb_get_create(bytes("r1"), 2, &get), "get");
  printf("filter %d\n", (int)hb_get_set_filter(get, bytes("KeyOnlyFilter()"), 15));
  printf("filter %d\n",
         (int)hb_get_set_filter(get, bytes("SingleColumnValueFilter('f1', 'q')"), 34));
  check(hb_get_destroy(get), "get destroy");

  check(hb_put_create(bytes("r1"), 2, &put), "put");
  /* Explicit timestamps 1 to 3 make the printed versions the same on every run. */
  check(hb_put_add_ts_column(put, "f1", 2, bytes("q"), 1, bytes("v1"), 2, 1), "cell");
  check(hb_put_add_ts_column(put, "f1", 2, bytes("q"), 1, bytes("v2"), 2, 2), "cell");
  check(hb_put_add_ts_column(put, "f1", 2, bytes("q"), 1, bytes("v3"), 2, 3), "cell");
  check(hb_put_add_ts_column(put, "f2", 2, bytes("q"), 1, bytes("w1"), 2, 1), "cell");
  send_and_wait(client, put, "put");
  print_column(client, "f1", 1, 0, 0);
  print_column(client, "f1", 5, 0, 0);
  /* The upper bound is exclusive: from 1 to 3 reads v2@2 and v1@1, but not v3@3. */
  print_column(client, "f1", 5, 1, 3);
  print_column(client, "f2", 5, 0, 0);

  check(hb_delete_create(bytes("r1"), 2, &del), "delete");
  /* Removes version 2 alone, leaving 3 and 1. */
  check(hb_delete_add_column_exact(del, "f1", 2, bytes("q"), 1, 2), "exact delete");
  send_and_wait(client, del, "exact delete");
  print_column(client, "f1", 5, 0, 0);

  check(hb_delete_create(bytes("r1"), 2, &del), "delete");
  /* No qualifier means the whole family, here up to time 100, which covers w1 at time 1. */
  check(hb_delete_add_column(del, "f2", 2, NULL, 0, 100), "family delete");
  send_and_wait(client, del, "family delete");
  print_column(client, "f2", 5, 0, 0);
  print_column(client, "f1", 5, 0, 0);

  /* A delete given no column takes the whole row. It also keeps r1, which sorts after k249, out of
     the open-ended scan below. */
  check(hb_delete_create(bytes("r1"), 2, &del), "delete");
  send_and_wait(client, del, "row delete");
  print_column(client, "f1", 5, 0, 0);

  for (i = 0; i < 250; ++i) {
    snprintf(keys[i], sizeof keys[i], "k%03d", i);
    check(hb_put_create(bytes(keys[i]), 4, &put), "put");
    check(hb_put_add_column(put, "f1", 2, bytes("q"), 1, bytes("v"), 1), "cell");
    check(hb_mutation_set_table(put, kTable, strlen(kTable)), "put table");
    check(hb_mutation_send(client, put, on_mutation, &call), "put send");
  }
  check(hb_client_flush(client, on_client, &call), "flush");
  /* 250 puts and one flush share the record. */
  await_calls(&call, 251, "puts");
  print_batches(client, 0, NULL);
  print_batches(client, 5, "k020");

  /* Still 251 from the puts; left so, the wait for the client's end would return at once. */
  call.done = 0;
  /* Teardown runs from the inside out: the client, then the table and the admin, and last the
     connection both were made from. */
  check(hb_client_destroy(client, on_client, &call), "client destroy");
  await_calls(&call, 1, "client destroy");
  check(hb_admin_table_delete(admin, NULL, kTable), "table delete");
  printf("exists %d\n", (int)hb_admin_table_exists(admin, NULL, kTable));
  call.done = 0;
  check(hb_admin_destroy(admin, on_admin, &call), "admin destroy");
  await_calls(&call, 1, "admin destroy");
  check(hb_connection_destroy(connection), "connection destroy");
  return 0;
}
