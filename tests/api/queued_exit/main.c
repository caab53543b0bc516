/* A C program that leaves while its work is still queued: puts buffered on a table client, records
 * waiting in a producer, and commits queued on a consumer that has read some messages.
 *
 *     queued-exit exit     calls exit() with every handle still open
 *     queued-exit destroy  starts destroying the client and the consumer, and returns from main
 *                          without waiting for either, the producer still open
 *
 * It prints "queued" just before it leaves, and exits with 1 at the first call that fails. */

#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesk_hb.h"
#include "vesk_streams.h"

static const char kTable[] = "/t";
static const char kTopic[] = "/s:t";

enum { kPuts = 500, kRecords = 2000, kCommits = 8 };

static char values[kRecords][64];
static char keys[kPuts][16];

/* The program leaves with records in use and handles open on purpose: a leak check at its exit
 * has nothing to say. */
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) { return 1; }

static void check(int32_t err, const char* what) {
  if (err != 0) {
    printf("%s failed: %d\n", what, (int)err);
    exit(1);
  }
}

/* The callbacks only touch what lives as long as the process. */
static void on_put(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                   void* extra) {
  (void)err;
  (void)client;
  (void)extra;
  if (result != NULL) hb_result_destroy(result);
  hb_mutation_destroy(mutation);
}

static void on_gone(int32_t err, hb_client_t client, void* extra) {
  (void)err;
  (void)client;
  (void)extra;
}

static void on_sent(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                    void* ctx) {
  (void)err;
  (void)record;
  (void)partition;
  (void)offset;
  (void)ctx;
}

static void on_commit(int32_t err, streams_topic_partition_t* partitions, int64_t* offsets,
                      uint32_t count, void* ctx) {
  (void)err;
  (void)partitions;
  (void)offsets;
  (void)count;
  (void)ctx;
}

static streams_producer_t new_producer(void) {
  streams_config_t config;
  check(streams_config_create(&config), "streams_config_create");
  /* Records wait for a flush, a full batch or the producer's end. */
  check(streams_config_set(config, "streams.buffer.max.time.ms", "3600000"), "streams_config_set");
  streams_producer_t producer;
  check(streams_producer_create(config, &producer), "streams_producer_create");
  check(streams_config_destroy(config), "streams_config_destroy");
  return producer;
}

static streams_consumer_t new_consumer(void) {
  streams_config_t config;
  check(streams_config_create(&config), "streams_config_create");
  check(streams_config_set(config, "group.id", "leavers"), "streams_config_set");
  check(streams_config_set(config, "auto.offset.reset", "earliest"), "streams_config_set");
  check(streams_config_set(config, "enable.auto.commit", "false"), "streams_config_set");
  streams_consumer_t consumer;
  check(streams_consumer_create(config, &consumer), "streams_consumer_create");
  check(streams_config_destroy(config), "streams_config_destroy");
  const char* topics[] = {kTopic};
  check(streams_consumer_subscribe_topics(consumer, topics, 1, NULL, NULL, NULL),
        "streams_consumer_subscribe_topics");
  return consumer;
}

/* Sends records `first` to `last` - 1; the records are never destroyed, since they may still be
 * in use as the process leaves. */
static void send_records(streams_producer_t producer, streams_topic_partition_t tp, int first,
                         int last) {
  for (int i = first; i < last; ++i) {
    snprintf(values[i], sizeof values[i], "record %d", i);
    streams_producer_record_t record;
    check(streams_producer_record_create(tp, NULL, 0, values[i], (uint32_t)strlen(values[i]),
                                         &record),
          "streams_producer_record_create");
    check(streams_producer_send(producer, record, on_sent, NULL), "streams_producer_send");
  }
}

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "exit") != 0 && strcmp(argv[1], "destroy") != 0)) {
    fprintf(stderr, "usage: %s exit|destroy\n", argv[0]);
    return 2;
  }

  streams_topic_partition_t tp;
  check(streams_topic_partition_create(kTopic, -1, &tp), "streams_topic_partition_create");
  streams_producer_t producer = new_producer();
  send_records(producer, tp, 0, kRecords / 2);
  check(streams_producer_flush(producer), "streams_producer_flush");

  streams_consumer_t consumer = new_consumer();
  uint32_t polled = 0;
  while (polled == 0) {
    streams_consumer_record_t* records;
    uint32_t count;
    check(streams_consumer_poll(consumer, 100, &records, &count), "streams_consumer_poll");
    for (uint32_t r = 0; r < count; ++r) streams_consumer_record_destroy(records[r]);
    polled += count;
  }
  for (int i = 0; i < kCommits; ++i) {
    check(streams_consumer_commit_all_async(consumer, on_commit, NULL),
          "streams_consumer_commit_all_async");
  }

  hb_connection_t connection;
  check(hb_connection_create(NULL, NULL, &connection), "hb_connection_create");
  hb_client_t client;
  check(hb_client_create(connection, &client), "hb_client_create");
  for (int i = 0; i < kPuts; ++i) {
    snprintf(keys[i], sizeof keys[i], "row%d", i);
    hb_put_t put;
    check(hb_put_create((const byte_t*)keys[i], strlen(keys[i]), &put), "hb_put_create");
    check(hb_mutation_set_table(put, kTable, sizeof kTable - 1), "hb_mutation_set_table");
    check(hb_put_add_column(put, "f", 1, (const byte_t*)"q", 1, (const byte_t*)keys[i],
                            strlen(keys[i])),
          "hb_put_add_column");
    check(hb_mutation_send(client, put, on_put, NULL), "hb_mutation_send");
  }
  send_records(producer, tp, kRecords / 2, kRecords);

  if (strcmp(argv[1], "destroy") == 0) {
    check(hb_client_destroy(client, on_gone, NULL), "hb_client_destroy");
    check(streams_consumer_destroy(consumer), "streams_consumer_destroy");
  }
  printf("queued\n");
  fflush(stdout);
  if (strcmp(argv[1], "exit") == 0) exit(0);
  return 0;
}
