/*
 * Makes a table with two families, puts rows with versions and a counter, adds to one counter,
 * reads that row back, scans them all, deletes a row, and removes the table.
 *
 *     example-tables [TABLE]
 *
 * TABLE is the table's path, /demo-table unless given. The cluster is the first of
 * $VESK_HOME/conf/vesk-clusters.conf.
 */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk_hb.h>

#include "error_text.h"

/* Set at most once, in main before the library is started, and only read afterwards, so it needs
   no lock. It points either at this literal or into argv, and both last as long as the program. */
static const char* table = "/demo-table";

static const byte_t* Bytes(const char* text) { return (const byte_t*)text; }

/* Calls return at once; their callbacks come later, on the library's threads. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Callbacks counted since the last Await, not since the start. It is shared with the library's
   threads, so it is read and written under `lock`. */
static int answers;
static int32_t failure; /* The first. */

/* Ends the program on any code but 0. It serves both for what a call returns at once and, through
   Await, for what its callback reports later. */
static void Check(int32_t err, const char* what) {
  if (err == 0) return;
  fprintf(stderr, "Could not %s: %s (%d)\n", what, ErrorText(err), (int)err);
  exit(EXIT_FAILURE);
}

/* Each callback calls this last, after it has stored its output through `extra`. The mutex then
   makes that output visible to the thread that returns from Await. */
static void Answered(int32_t err) {
  pthread_mutex_lock(&lock);
  if (failure == 0) failure = err;
  ++answers;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* Waits for the callbacks of `calls` calls. */
static void Await(int calls, const char* what) {
  pthread_mutex_lock(&lock);
  while (answers < calls) pthread_cond_wait(&changed, &lock);
  /* Both are taken and reset under the lock, so the next step counts from 0 again. This works only
     if a step awaits exactly as many callbacks as it started: one left over would be counted for
     the step after it. */
  const int32_t err = failure;
  answers = failure = 0;
  pthread_mutex_unlock(&lock);
  Check(err, what);
}

/* For flushes, and for the ends of clients, scanners and admins. */
static void OnDone(int32_t err, void* handle, void* extra) {
  (void)handle, (void)extra;
  Answered(err);
}

/* Shared by puts, the increment and the delete. It frees the mutation whatever the outcome, so the
   sender must not touch it once it is sent. */
static void OnMutation(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                       void* extra) {
  (void)client, (void)extra;
  if (result != NULL) hb_result_destroy(result);
  hb_mutation_destroy(mutation);
  Answered(err);
}

/* `extra` is the address of GetRow's local `result`, which stays valid because GetRow waits in
   Await before it goes on. GetRow also frees the result. */
static void OnGet(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* extra) {
  (void)client;
  hb_get_destroy(get);
  *(hb_result_t*)extra = result;
  Answered(err);
}

/* Prints each row of a batch with the latest of its names. */
static void OnBatch(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t count,
                    void* extra) {
  (void)scanner;
  for (size_t i = 0; i < count; ++i) {
    const byte_t* key = NULL;
    size_t keyLength = 0;
    const hb_cell_t* name = NULL;
    /* After a first error the remaining rows are no longer read, but the loop goes on so that
       their results are still destroyed. The error reaches the main thread through Answered rather
       than ending the program here. */
    if (err == 0) err = hb_result_get_key(results[i], &key, &keyLength);
    if (err == 0) err = hb_result_get_cell(results[i], Bytes("name"), 4, Bytes("full"), 4, &name);
    if (err == 0) {
      printf("  %.*s: %.*s\n", (int)keyLength, (const char*)key, (int)name->value_len,
             (const char*)name->value);
    }
    hb_result_destroy(results[i]);
  }
  *(size_t*)extra = count;
  Answered(err);
}

static void MakeTable(hb_admin_t admin) {
  hb_columndesc families[2];
  Check(hb_coldesc_create(Bytes("name"), 4, &families[0]), "describe the family name");
  Check(hb_coldesc_create(Bytes("visits"), 6, &families[1]), "describe the family visits");
  /* PutRows stores two versions of each name, and GetRow asks for up to three, so both fit within
     this limit. */
  Check(hb_coldesc_set_maxversions(families[0], 3), "keep three versions of names");
  Check(hb_admin_table_create(admin, NULL, table, families, 2), "make the table");
  for (int i = 0; i < 2; ++i) Check(hb_coldesc_destroy(families[i]), "free a family's description");
  printf("Made %s with the families name and visits\n", table);
}

/* Puts rows, each with two versions of its name. The callbacks come once the rows are written. */
static void PutRows(hb_client_t client) {
  /* Column 0 is the row key; columns 1 and 2 are indexed by the version number itself. For "ada",
     version 1 is "Ada" and version 2 is "Ada Lovelace", the one that a scan prints. */
  static const char* rows[][3] = {{"ada", "Ada", "Ada Lovelace"},
                                  {"alan", "Alan", "Alan Turing"},
                                  {"grace", "Grace", "Grace Hopper"}};
  for (int i = 0; i < 3; ++i) {
    hb_put_t put;
    Check(hb_put_create(Bytes(rows[i][0]), strlen(rows[i][0]), &put), "make a put");
    Check(hb_mutation_set_table(put, table, strlen(table)), "name the put's table");
    for (int version = 1; version <= 2; ++version) {
      const char* name = rows[i][version];
      Check(hb_put_add_ts_column(put, "name", 4, Bytes("full"), 4, Bytes(name), strlen(name),
                                 version),
            "add a name");
    }
    /* A counter, which increments add to, is an int64_t as it lies in memory; not text. Like
     * every byte a put is given, it has to stay until the put's callback. */
    static const int64_t visits = 1;
    Check(hb_put_add_column(put, "visits", 6, Bytes("count"), 5, (const byte_t*)&visits,
                            sizeof visits),
          "add visits");
    Check(hb_mutation_send(client, put, OnMutation, NULL), "send a put");
  }
  Check(hb_client_flush(client, OnDone, NULL), "flush");
  /* Three puts and the flush make four callbacks: each put answers through OnMutation, the flush
     through OnDone. */
  Await(4, "put the rows");
  printf("Put 3 rows, with 2 versions of each name\n");
}

/* Counts one more visit of a row. */
static void CountVisit(hb_client_t client, const char* key) {
  hb_increment_t increment;
  /* Zeroed so that the fields not set below, the value among them, hold no stray data. The amount
     to add is the last argument of hb_increment_add_column. */
  hb_cell_t cell = {0};
  cell.family = (byte_t*)"visits";
  cell.family_len = 6;
  cell.qualifier = (byte_t*)"count";
  cell.qualifier_len = 5;
  Check(hb_increment_create(Bytes(key), strlen(key), &increment), "make an increment");
  Check(hb_mutation_set_table(increment, table, strlen(table)), "name the increment's table");
  Check(hb_increment_add_column(increment, &cell, 1), "add a visit");
  Check(hb_mutation_send(client, increment, OnMutation, NULL), "send the increment");
  /* The cell is on this function's stack, and waiting here keeps it in place until the increment
     has been answered. The row was put with a count of 1, so one visit brings it to 2. */
  Await(1, "count a visit");
  printf("Counted a visit of %s\n", key);
}

static void GetRow(hb_client_t client, const char* key) {
  hb_get_t get;
  hb_result_t result = NULL;
  size_t cells = 0;
  Check(hb_get_create(Bytes(key), strlen(key), &get), "make a get");
  Check(hb_get_set_table(get, table, strlen(table)), "name the get's table");
  Check(hb_get_set_num_versions(get, 3), "ask for three versions");
  Check(hb_get_send(client, get, OnGet, &result), "send the get");
  Await(1, "get a row");
  /* Reached only if the get succeeded, since Await exits on an error. A deleted row is not an
     error: it gives a count of 0, the loop is skipped, and the result is still destroyed. */
  Check(hb_result_get_cell_count(result, &cells), "count the cells");
  if (cells == 0) printf("Row %s is gone\n", key);
  if (cells > 0) printf("Row %s:\n", key);
  for (size_t i = 0; i < cells; ++i) {
    const hb_cell_t* c;
    Check(hb_result_get_cell_at(result, i, &c), "read a cell");
    printf("  %.*s:%.*s = ", (int)c->family_len, (char*)c->family, (int)c->qualifier_len,
           (char*)c->qualifier);
    /* Only an 8-byte value in the family visits is taken for a counter; anything else is printed
       as text, by length. The memcpy avoids reading an int64_t from an address that may not be
       aligned for it. */
    if (c->family_len == 6 && memcmp(c->family, "visits", 6) == 0 && c->value_len == 8) {
      int64_t count;
      memcpy(&count, c->value, sizeof count);
      printf("%" PRId64, count);
    } else {
      printf("%.*s", (int)c->value_len, (char*)c->value);
    }
    printf(", version %" PRId64 "\n", c->ts);
  }
  hb_result_destroy(result);
}

static void ScanRows(hb_client_t client) {
  hb_scanner_t scanner;
  size_t rows;
  Check(hb_scanner_create(client, &scanner), "make a scanner");
  Check(hb_scanner_set_table(scanner, table, strlen(table)), "name the scanner's table");
  /* Printed before the first request, because OnBatch prints the rows from a library thread. */
  printf("Scanned %s:\n", table);
  do { /* An empty batch ends the scan. */
    /* One batch is asked for at a time. OnBatch fills in `rows` before it answers, so the loop
       condition reads a settled value: a batch of 3 asks again, a batch of 0 stops. */
    Check(hb_scanner_next(scanner, OnBatch, &rows), "ask for rows");
    Await(1, "scan");
  } while (rows > 0);
  Check(hb_scanner_destroy(scanner, OnDone, NULL), "free the scanner");
  Await(1, "free the scanner");
}

static void DeleteRow(hb_client_t client, const char* key) {
  hb_delete_t del;
  Check(hb_delete_create(Bytes(key), strlen(key), &del), "make a delete");
  Check(hb_mutation_set_table(del, table, strlen(table)), "name the delete's table");
  Check(hb_mutation_send(client, del, OnMutation, NULL), "send the delete");
  Check(hb_client_flush(client, OnDone, NULL), "flush");
  /* One callback for the delete and one for the flush. Waiting for both means that the GetRow that
     follows in main looks for the row after the delete was answered. */
  Await(2, "delete a row");
  printf("Deleted row %s\n", key);
}

int main(int argc, char** argv) {
  hb_connection_t connection;
  hb_admin_t admin;
  hb_client_t client;
  if (argc > 1) table = argv[1];
  const int32_t err = hb_connection_create(NULL, NULL, &connection);
  /* Handled apart from Check, whose strerror() text for 1 would speak of a permission, not of a
     cluster out of reach. */
  if (err == 1) {
    fprintf(stderr, "Could not connect: the cluster cannot be reached\n");
    return EXIT_FAILURE;
  }
  Check(err, "connect");
  Check(hb_admin_create(connection, &admin), "start the administration");
  MakeTable(admin);
  Check(hb_client_create(connection, &client), "make a client");

  PutRows(client);
  CountVisit(client, "ada");
  GetRow(client, "ada");
  ScanRows(client);
  DeleteRow(client, "alan");
  GetRow(client, "alan");

  /* Teardown runs in reverse: the client goes first, the admin stays until it has deleted the
     table, and the connection that both were made from goes last. Each asynchronous destroy is
     awaited before the next step. */
  Check(hb_client_destroy(client, OnDone, NULL), "free the client");
  Await(1, "free the client");
  Check(hb_admin_table_delete(admin, NULL, table), "delete the table");
  printf("Deleted %s\n", table);
  Check(hb_admin_destroy(admin, OnDone, NULL), "end the administration");
  Await(1, "end the administration");
  Check(hb_connection_destroy(connection), "disconnect");
  return EXIT_SUCCESS;
}
