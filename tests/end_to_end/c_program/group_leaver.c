/*
 * A member of a consumer group that joins, leaves and exits at once, as a short-lived program
 * does: group_leaver TOPIC GROUP destroy|unsubscribe|hold. It joins TOPIC in GROUP, waits until it
 * holds a partition, prints "joined", and then destroys the consumer (after an unsubscribe with
 * "unsubscribe") and returns from main. Exit status 0, or the line that failed.
 *
 * With "hold" it reads and commits nothing, so that the other members read all of what it held:
 * it waits for a share without polling (3 s at most, as a group may have more members than
 * partitions), prints "joined", and destroys the consumer and exits once its standard input ends,
 * unless it is killed first.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vesk_streams.h>

#define CHECK(call)                                    \
  do {                                                 \
    if ((call) != 0) {                                 \
      printf("line %d: %s failed\n", __LINE__, #call); \
      exit(EXIT_FAILURE);                              \
    }                                                  \
  } while (0)

static uint32_t held_partitions(streams_consumer_t consumer) {
  streams_topic_partition_t* partitions = NULL;
  uint32_t count = 0;
  uint32_t i;
  CHECK(streams_consumer_get_assignment(consumer, &partitions, &count));
  for (i = 0; i < count; ++i) CHECK(streams_topic_partition_destroy(partitions[i]));
  free(partitions);
  return count;
}

int main(int argc, char** argv) {
  streams_config_t config;
  streams_consumer_t consumer;
  const char* topics[1];
  int holds;
  if (argc != 4) return EXIT_FAILURE;
  holds = strcmp(argv[3], "hold") == 0;
  topics[0] = argv[1];
  CHECK(streams_config_create(&config));
  CHECK(streams_config_set(config, "group.id", argv[2]));
  if (holds) {
    CHECK(streams_config_set(config, "enable.auto.commit", "false"));
    CHECK(streams_config_set(config, "auto.offset.reset", "earliest"));
  }
  CHECK(streams_consumer_create(config, &consumer));
  CHECK(streams_config_destroy(config));
  CHECK(streams_consumer_subscribe_topics(consumer, topics, 1, NULL, NULL, NULL));
  if (holds) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    int tries;
    for (tries = 0; tries < 300 && held_partitions(consumer) == 0; ++tries) nanosleep(&pause, NULL);
  }
  while (!holds && held_partitions(consumer) == 0) {
    streams_consumer_record_t* records = NULL;
    uint32_t count = 0;
    uint32_t r;
    if (streams_consumer_poll(consumer, 100, &records, &count) == 0) {
      for (r = 0; r < count; ++r) CHECK(streams_consumer_record_destroy(records[r]));
    }
  }
  printf("joined\n");
  fflush(stdout);
  while (holds && getchar() != EOF) {
  }
  if (strcmp(argv[3], "unsubscribe") == 0) CHECK(streams_consumer_unsubscribe(consumer));
  CHECK(streams_consumer_destroy(consumer));
  return 0;
}
