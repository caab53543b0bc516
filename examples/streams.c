/*
 * Sends a few records with keys to a topic, then reads them back as a member of a consumer group
 * and commits what it has read.
 *
 *     example-streams [TOPIC]
 *
 * TOPIC is a stream's path, a colon and a topic's name: /demo-stream:greetings unless given. The
 * stream must exist and create its topics on first use. The cluster is the first of
 * $VESK_HOME/conf/vesk-clusters.conf.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk_streams.h>

#include "error_text.h"

enum { kRecords = 3, kPolls = 30 };

static const char* keys[kRecords] = {"ada", "alan", "grace"};
static const char* values[kRecords] = {"Hello from Ada", "Hello from Alan", "Hello from Grace"};

/* What each record's acknowledgement said. */
typedef struct {
  int32_t err;
  int partition;
  int64_t offset;
} ack_t;

static ack_t acks[kRecords];

static void Check(int32_t err, const char* what) {
  if (err == 0) return;
  fprintf(stderr, "Could not %s: %s (%d)\n", what, ErrorText(err), (int)err);
  exit(EXIT_FAILURE);
}

/* Runs on a thread of the library, once for each record. */
static void OnSent(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                   void* context) {
  ack_t* ack = context;
  (void)record;
  ack->err = err;
  ack->partition = partition;
  ack->offset = offset;
}

static void Produce(const char* topic) {
  streams_producer_t producer;
  streams_topic_partition_t tp;
  streams_producer_record_t records[kRecords];
  Check(streams_producer_create(NULL, &producer), "make a producer");
  /* Partition -1: the producer picks one by each record's key. */
  Check(streams_topic_partition_create(topic, -1, &tp), "name the topic");
  for (int i = 0; i < kRecords; ++i) {
    Check(streams_producer_record_create(tp, keys[i], strlen(keys[i]), values[i], strlen(values[i]),
                                         &records[i]),
          "make a record");
    Check(streams_producer_send(producer, records[i], OnSent, &acks[i]), "send");
  }
  Check(streams_producer_flush(producer), "flush"); /* Every callback has run. */
  for (int i = 0; i < kRecords; ++i) {
    Check(acks[i].err, "write a record");
    printf("Sent %s to partition %d at offset %lld\n", keys[i], acks[i].partition,
           (long long)acks[i].offset);
    Check(streams_producer_record_destroy(records[i]), "free a record");
  }
  Check(streams_producer_destroy(producer), "close the producer");
  Check(streams_topic_partition_destroy(tp), "free the topic's name");
}

/* Prints the messages of one poll's record and counts them. */
static int PrintMessages(streams_consumer_record_t record) {
  streams_topic_partition_t tp;
  int partition = -1, printed = 0;
  uint32_t count = 0;
  Check(streams_consumer_record_get_topic_partition(record, &tp), "see the record's partition");
  Check(streams_topic_partition_get_partition_id(tp, &partition), "see the partition's number");
  Check(streams_consumer_record_get_message_count(record, &count), "count messages");
  for (uint32_t m = 0; m < count; ++m) {
    void *key, *value;
    uint32_t keySize, valueSize;
    int64_t offset;
    Check(streams_msg_get_key(record, m, &key, &keySize), "read a key");
    Check(streams_msg_get_value(record, m, &value, &valueSize), "read a value");
    Check(streams_msg_get_offset(record, m, &offset), "read an offset");
    /* Messages start at offset 1: offset 0 is an end-of-partition marker, with no value, and no
     * position to commit. */
    if (offset == 0) continue;
    printf("Got %.*s: %.*s (partition %d, offset %lld)\n", (int)keySize, (const char*)key,
           (int)valueSize, (const char*)value, partition, (long long)offset);
    ++printed;
  }
  return printed;
}

static void Consume(const char* topic) {
  streams_config_t config;
  streams_consumer_t consumer;
  int got = 0;
  Check(streams_config_create(&config), "make settings");
  Check(streams_config_set(config, "group.id", "demo-readers"), "name the group");
  Check(streams_config_set(config, "auto.offset.reset", "earliest"), "start at the beginning");
  Check(streams_config_set(config, "enable.auto.commit", "false"), "commit by hand");
  Check(streams_consumer_create(config, &consumer), "make a consumer");
  Check(streams_config_destroy(config), "free the settings"); /* The consumer keeps a copy. */
  Check(streams_consumer_subscribe_topics(consumer, &topic, 1, NULL, NULL, NULL), "subscribe");

  /* The first polls may pass while the group hands the partitions out. */
  for (int poll = 0; poll < kPolls && got < kRecords; ++poll) {
    streams_consumer_record_t* records;
    uint32_t count;
    Check(streams_consumer_poll(consumer, 1000, &records, &count), "poll");
    /* Each record is destroyed; the array belongs to the poll, and goes with its last record. */
    for (uint32_t r = 0; r < count; ++r) {
      got += PrintMessages(records[r]);
      Check(streams_consumer_record_destroy(records[r]), "free a polled record");
    }
  }
  if (got < kRecords) {
    fprintf(stderr, "Could not read back what was sent: %d of %d records came\n", got, kRecords);
    exit(EXIT_FAILURE);
  }
  Check(streams_consumer_commit_all_sync(consumer), "commit");
  printf("Committed the group's positions\n");
  Check(streams_consumer_destroy(consumer), "close the consumer");
}

int main(int argc, char** argv) {
  const char* topic = argc > 1 ? argv[1] : "/demo-stream:greetings";
  Produce(topic);
  Consume(topic);
  return EXIT_SUCCESS;
}
