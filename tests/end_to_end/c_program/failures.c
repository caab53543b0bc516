/* Calls of each interface that fail as a newcomer's first calls do, printing each call's code on
 * standard output, which must hold nothing else: the library's lines belong on standard error.
 *
 *     c-failures home    the installation root is wrong: every first call fails
 *     c-failures calls   with a cluster and its stream /s: missing files, tables, families,
 *                        cells and streams, bad arguments
 *     c-failures quiet   the same, with the interfaces' own trace level FATAL
 *     c-failures tables  a table connection alone
 *     c-failures exit    refused settings of a started library, a line of its own on standard
 *                        error, then _exit(3) at once
 *     c-failures early   a refused setting before anything has started
 *     c-failures ticket  a secure cluster, and no ticket where VESK_TICKETFILE_LOCATION says
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hdfs.h"
#include "vesk_hb.h"
#include "vesk_streams.h"

/* Runs the scenario named by the one argument and prints the code of each call, with errno where
   the files interface sets it. Table calls answer through callbacks, so a sender passes a call_t
   along and sleeps in await_call until the callback has filled it through finish; this lock and
   the condition serve all such calls. The streams helpers need neither, as they flush the producer
   or poll until there is an answer. Many steps that merely prepare a call end the program with
   status 2 if they fail. Order matters in failing_calls, where later calls rely on the directory,
   table and cell that earlier ones made. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

/* Lives on the stack of the function that waits, which therefore must not return before done is
   set. It has to be all zero before it is sent along, also when it is used again. */
typedef struct {
  int done;
  int32_t err;
  /* Filled by on_get alone, and then the waiter's to destroy; the other callbacks leave it NULL. */
  hb_result_t result;
} call_t;

/* The waiter may return and drop its call_t as soon as the lock is free, so nothing here touches
   call after the unlock. */
static void finish(call_t* call, int32_t err, hb_result_t result) {
  pthread_mutex_lock(&lock);
  call->err = err;
  call->result = result;
  call->done = 1;
  /* Broadcast, because the condition is shared by all calls and a single signal could wake a
     waiter whose own call is not done. */
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* Tests done before it sleeps, so a callback that ran before the wait began is not missed and a
   stray wake-up does no harm. Returns the code given to the callback. */
static int32_t await_call(call_t* call) {
  pthread_mutex_lock(&lock);
  while (!call->done) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  /* Read without the lock, which is fine as finish writes err once, before done. */
  return call->err;
}

/* The callback disposes of the mutation and of a result if there is one, so a sender must not
   touch its mutation after the send. It does so before finish, so that this cleanup is over when
   the waiter goes on. */
static void on_mutation(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                        void* extra) {
  (void)client;
  if (result != NULL) hb_result_destroy(result);
  hb_mutation_destroy(mutation);
  finish(extra, err, NULL);
}

/* Passes the result on undestroyed, as the waiter still looks for a cell in it. */
static void on_get(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* extra) {
  (void)client;
  hb_get_destroy(get);
  finish(extra, err, result);
}

static void on_client(int32_t err, hb_client_t client, void* extra) {
  (void)client;
  finish(extra, err, NULL);
}

/* Stores the code without the lock: send_one reads it only after the flush. */
static void on_sent(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                    void* extra) {
  (void)record, (void)partition, (void)offset;
  *(int32_t*)extra = err;
}

/* One put of family:q=v to row "r" of `table`: the code of its callback. */
static int32_t put(hb_client_t client, const char* table, const char* family) {
  hb_put_t mutation;
  call_t call = {0};
  if (hb_put_create((const byte_t*)"r", 1, &mutation) != 0) exit(2);
  hb_mutation_set_table(mutation, table, strlen(table));
  /* Not bufferable, since the caller waits for this one mutation and sends no others that could
     fill a buffer. */
  hb_mutation_set_bufferable(mutation, 0);
  hb_put_add_column(mutation, family, strlen(family), (const byte_t*)"q", 1, (const byte_t*)"v", 1);
  hb_mutation_send(client, mutation, on_mutation, &call);
  return await_call(&call);
}

/* An increment of family:q of row "r", which `put` has set to text. */
static int32_t increment(hb_client_t client, const char* table, const char* family) {
  hb_increment_t mutation;
  /* Zeroed so that the fields not set below, such as the value, are empty. */
  hb_cell_t cell = {0};
  call_t call = {0};
  /* The casts drop const because the cell's pointers are not const; they point at the caller's
     strings, which outlive the call. */
  cell.family = (byte_t*)family;
  cell.family_len = strlen(family);
  cell.qualifier = (byte_t*)"q";
  cell.qualifier_len = 1;
  if (hb_increment_create((const byte_t*)"r", 1, &mutation) != 0) exit(2);
  hb_mutation_set_table(mutation, table, strlen(table));
  /* The cell holds the single byte "v", while an HBase counter is an 8-byte integer, so adding 1
     to it cannot work. */
  hb_increment_add_column(mutation, &cell, 1);
  hb_mutation_send(client, mutation, on_mutation, &call);
  return await_call(&call);
}

/* The first word of the cluster list: the default cluster's name. */
static const char* cluster_name(void) {
  /* Static, since the caller gets a pointer to it; the 255 in the scan format leaves room for the
     closing zero byte. */
  static char name[256];
  char path[4096];
  FILE* list;
  /* The path is built from VESK_HOME, which must be set for the scenarios that come here. */
  snprintf(path, sizeof path, "%s/conf/vesk-clusters.conf", getenv("VESK_HOME"));
  list = fopen(path, "r");
  if (list == NULL || fscanf(list, "%255s", name) != 1) exit(2);
  fclose(list);
  return name;
}

static int32_t send_one(const char* topic) {
  streams_producer_t producer;
  streams_topic_partition_t tp;
  streams_producer_record_t record;
  /* Stays -1 if the callback never runs, which keeps a lost acknowledgement apart from a success,
     0. */
  int32_t acked = -1, err;
  if (streams_producer_create(NULL, &producer) != 0) exit(2);
  if (streams_topic_partition_create(topic, 0, &tp) != 0) exit(2);
  streams_producer_record_create(tp, "k", 1, "v", 1, &record);
  err = streams_producer_send(producer, record, on_sent, &acked);
  /* Waits for the acknowledgement, so that acked is final and the record is no longer in use when
     it is destroyed below. */
  streams_producer_flush(producer);
  /* A refusal by the send itself is reported as it is; the callback's code counts only if the send
     was accepted. */
  if (err == 0) err = acked;
  streams_producer_record_destroy(record);
  streams_producer_destroy(producer);
  streams_topic_partition_destroy(tp);
  return err;
}

/* A subscription to the topics of `pattern`, whose stream the consumer scans before it answers. */
static int32_t subscribe_pattern(const char* pattern) {
  streams_config_t config;
  streams_consumer_t consumer;
  int32_t err;
  if (streams_config_create(&config) != 0) exit(2);
  streams_config_set(config, "group.id", "g");
  if (streams_consumer_create(config, &consumer) != 0) exit(2);
  /* The configuration is needed just to create the consumer and can go before the subscription. */
  streams_config_destroy(config);
  err = streams_consumer_subscribe_regex(consumer, pattern, NULL, NULL, NULL);
  streams_consumer_destroy(consumer);
  return err;
}

/* Polls partition 0 of `topic` without a committed offset and with "auto.offset.reset" none,
 * until the poll reports the partition: the count of records of that poll. */
static uint32_t poll_without_start(const char* topic) {
  streams_config_t config;
  streams_consumer_t consumer;
  streams_topic_partition_t tp;
  uint32_t count = 0;
  int polls;
  if (streams_config_create(&config) != 0) exit(2);
  streams_config_set(config, "auto.offset.reset", "none");
  if (streams_consumer_create(config, &consumer) != 0) exit(2);
  streams_config_destroy(config);
  if (streams_topic_partition_create(topic, 0, &tp) != 0) exit(2);
  /* Assigned by hand, so no group has to be joined before the poll can report on the partition. */
  if (streams_consumer_assign_partitions(consumer, &tp, 1) != 0) exit(2);
  /* Gives up after 100 polls of 100 ms each, about 10 seconds, and then returns 0; otherwise it
     ends with the first poll that brings anything. */
  for (polls = 0; polls < 100 && count == 0; ++polls) {
    streams_consumer_record_t* records;
    uint32_t r;
    if (streams_consumer_poll(consumer, 100, &records, &count) != 0) exit(2);
    /* The records of a poll belong to the caller and are destroyed one by one. */
    for (r = 0; r < count; ++r) streams_consumer_record_destroy(records[r]);
  }
  streams_consumer_destroy(consumer);
  streams_topic_partition_destroy(tp);
  return count;
}

/* Misuses of the streams functions by a started library, each of which is refused with a line. */
static void streams_misuse(void) {
  streams_config_t config;
  streams_producer_t producer;
  streams_topic_partition_t tp;
  streams_producer_record_t record;
  if (streams_config_create(&config) != 0) exit(2);
  /* The setting takes a plain number of bytes, so the unit makes it invalid. */
  printf("bad setting %d\n", (int)streams_config_set(config, "buffer.memory", "8MB"));
  streams_config_destroy(config);
  /* The stream's path lacks its leading slash. No object comes of a refused creation, so tp is
     free to be set by the good one below. */
  printf("bad topic %d\n", (int)streams_topic_partition_create("s:t", 0, &tp));
  if (streams_producer_create(NULL, &producer) != 0) exit(2);
  if (streams_topic_partition_create("/s:t", 0, &tp) != 0) exit(2);
  /* The length decides, not the pointer: a value of length 0 is given although "v" is there. */
  printf("empty value %d\n", (int)streams_producer_record_create(tp, "k", 1, "v", 0, &record));
  if (streams_producer_record_create(tp, "k", 1, "v", 1, &record) != 0) exit(2);
  /* The refused send leaves the record with this function, which destroys it as usual. */
  printf("send without a callback %d\n", (int)streams_producer_send(producer, record, NULL, NULL));
  streams_producer_record_destroy(record);
  streams_producer_destroy(producer);
  streams_topic_partition_destroy(tp);
}

static void wrong_home(void) {
  hb_connection_t connection = NULL;
  int32_t err;
  /* The call stands in its own statement, here and in the other scenarios, because the order in
     which printf's arguments are evaluated is unspecified and errno must be read after it. */
  hdfsFS fs = hdfsConnect("default", 0);
  printf("files connect %p errno %d\n", (void*)fs, errno);
  err = hb_connection_create(NULL, NULL, &connection);
  printf("tables connect %d\n", (int)err);
  printf("streams send %d\n", (int)send_one("/s:t"));
}

static void failing_calls(void) {
  hdfsFS fs = hdfsConnect("default", 0);
  hb_connection_t connection;
  hb_admin_t admin;
  hb_client_t client;
  hb_columndesc family;
  hb_scanner_t scanner;
  hb_get_t get;
  call_t call = {0};
  const hb_cell_t* cell = NULL;
  /* The closing parenthesis is left out, so the text does not parse as a filter. */
  static const char kBadFilter[] = "PrefixFilter('r'";
  static char long_path[5001];

  hdfsFile file = hdfsOpenFile(fs, "/none", O_RDONLY, 0, 0, 0);
  hdfsFileInfo* listed;
  int result;
  printf("open %p errno %d\n", (void*)file, errno);
  /* Gives /d a child, so the delete that is not recursive has to fail. /d/e is used again below:
     as a name already taken for the exclusive create, while /d is an existing parent for the
     rename, whose source alone is missing. */
  hdfsCreateDirectory(fs, "/d/e");
  result = hdfsDelete(fs, "/d", 0);
  printf("delete %d errno %d\n", result, errno);
  /* On success result would receive the number of entries; here the pointer and errno tell the
     outcome. */
  listed = hdfsListDirectory(fs, "/none", &result);
  printf("list %p errno %d\n", (void*)listed, errno);
  result = hdfsRename(fs, "/none", "/d/none");
  printf("rename %d errno %d\n", result, errno);
  file = hdfsOpenFile(fs, "/d/e", O_WRONLY | O_CREAT | O_EXCL, 0, 0, 0);
  printf("exclusive create %p errno %d\n", (void*)file, errno);
  result = hdfsChmod(fs, "/none", 0644);
  printf("chmod %d errno %d\n", result, errno);
  result = hdfsDelete(fs, "/", 1);
  printf("delete the root %d errno %d\n", result, errno);
  result = hdfsSetRpcTimeout(1000);
  printf("rpc timeout %d errno %d\n", result, errno);
  result = hdfsSetRpcTimeout(0);
  printf("rpc timeout 0 %d errno %d\n", result, errno);
  /* Fills 5000 of 5001 bytes. The array is static and hence zeroed, so the last byte still ends
     the string. */
  memset(long_path, 'a', sizeof long_path - 1);
  long_path[0] = '/';
  file = hdfsOpenFile(fs, long_path, O_RDONLY, 0, 0, 0);
  printf("long path %p errno %d\n", (void*)file, errno);
  result = hdfsUtime(fs, "/d", -1, 0);
  printf("utime before 1970 %d errno %d\n", result, errno);
  result = hdfsCopy(fs, "/d", fs, "/e");
  printf("copy %d errno %d\n", result, errno);
  result = hdfsSetThreads(0);
  printf("threads %d errno %d\n", result, errno);
  hdfsDisconnect(fs);
  /* Connects anew, after the disconnect, by the name in the cluster list instead of "default". */
  fs = hdfsConnect(cluster_name(), 0);
  printf("connect by name %p errno %d\n", (void*)fs, errno);

  if (hb_connection_create(NULL, NULL, &connection) != 0) exit(2);
  hb_admin_create(connection, &admin);
  hb_coldesc_create((const byte_t*)"f", 1, &family);
  printf("create %d\n", (int)hb_admin_table_create(admin, NULL, "/t", &family, 1));
  /* Repeats the call above, so /t exists by now; the family description is needed for both and is
     destroyed after them. */
  printf("create again %d\n", (int)hb_admin_table_create(admin, NULL, "/t", &family, 1));
  hb_coldesc_destroy(family);
  hb_client_create(connection, &client);
  /* This one is meant to succeed: it stores the text that the increment below stumbles over and
     the row that the get reads. */
  printf("put %d\n", (int)put(client, "/t", "f"));
  printf("put to a missing family %d\n", (int)put(client, "/t", "nosuch"));
  printf("put to a missing table %d\n", (int)put(client, "/none", "f"));
  printf("put to a plain name %d\n", (int)put(client, "plain", "f"));
  printf("increment of text %d\n", (int)increment(client, "/t", "f"));

  hb_get_create((const byte_t*)"r", 1, &get);
  hb_get_set_table(get, "/t", 2);
  hb_get_send(client, get, on_get, &call);
  await_call(&call);
  /* The row exists and so does its family, but no column "none", so it is the lookup in the result
     that fails, not the get. */
  printf("absent cell %d\n", (int)hb_result_get_cell(call.result, (const byte_t*)"f", 1,
                                                     (const byte_t*)"none", 4, &cell));
  hb_result_destroy(call.result);

  hb_scanner_create(client, &scanner);
  printf("bad filter %d\n",
         (int)hb_scanner_set_filter(scanner, (const byte_t*)kBadFilter, strlen(kBadFilter)));
  hb_scanner_destroy(scanner, NULL, NULL);

  /* The get has left done at 1; without clearing it, await_call would return before the client is
     gone. */
  memset(&call, 0, sizeof call);
  hb_client_destroy(client, on_client, &call);
  await_call(&call);
  /* The first delete removes the table that was made above, and the second then finds none. */
  hb_admin_table_delete(admin, NULL, "/t");
  printf("delete a missing table %d\n", (int)hb_admin_table_delete(admin, NULL, "/t"));
  hb_admin_destroy(admin, NULL, NULL);
  hb_connection_destroy(connection);

  printf("send to a missing stream %d\n", (int)send_one("/none:t"));
  printf("subscribe to a bad pattern %d\n", (int)subscribe_pattern("/s:t("));
  /* Shows that a good send gives 0 after all these failures, and leaves a record in partition 0
     for the poll below. */
  printf("send %d\n", (int)send_one("/s:t"));
  printf("poll without a start %u\n", (unsigned)poll_without_start("/s:t"));
  streams_misuse();
}

int main(int argc, char** argv) {
  /* The same status as for a failed preparation, so a wrong call is not taken for a finished run. */
  if (argc != 2) return 2;
  if (strcmp(argv[1], "home") == 0) wrong_home();
  if (strcmp(argv[1], "tables") == 0) {
    hb_connection_t connection = NULL;
    printf("tables connect %d\n", (int)hb_connection_create(NULL, NULL, &connection));
  }
  if (strcmp(argv[1], "early") == 0) {
    /* Nothing has been connected in this scenario, so the setting meets a library that has not
       started. */
    const int result = hdfsSetRpcTimeout(905);
    printf("rpc timeout %d errno %d\n", result, errno);
  }
  if (strcmp(argv[1], "ticket") == 0) {
    hb_connection_t connection = NULL;
    hdfsFS fs = hdfsConnect("default", 0);
    printf("files connect %p errno %d\n", (void*)fs, errno);
    printf("tables connect %d\n", (int)hb_connection_create(NULL, NULL, &connection));
    printf("streams send %d\n", (int)send_one("/s:t"));
  }
  if (strcmp(argv[1], "exit") == 0) {
    streams_config_t config;
    streams_topic_partition_t tp;
    /* Starts the library, which is all that is wanted of the connection; its handle is dropped. */
    hdfsConnect("default", 0);
    if (streams_config_create(&config) != 0) exit(2);
    printf("setting %d\n", (int)streams_config_set(config, "buffer.memory", "8MB"));
    printf("topic %d\n", (int)streams_topic_partition_create("s:t", 0, &tp));
    printf("threads %d\n", hdfsSetThreads(0));
    /* _exit does not flush stdio's buffers, so the codes printed above would be lost when standard
       output is a pipe or a file. */
    fflush(stdout);
    fputs("the program's own last line\n", stderr);
    /* Ends the process without running exit handlers, while the library is still connected, so
       "done" is not printed here. */
    _exit(3);
  }
  /* Has to come before failing_calls, which makes the first connection, so that the level already
     holds for that. */
  if (strcmp(argv[1], "quiet") == 0) hb_log_set_level(HBASE_LOG_LEVEL_FATAL);
  if (strcmp(argv[1], "calls") == 0 || strcmp(argv[1], "quiet") == 0) failing_calls();
  /* Marks a scenario that ran to its end, as opposed to one that stopped with status 2. An unknown
     argument prints this line alone. */
  printf("done\n");
  return 0;
}
