/*
 * The C interface of libDuveDadent's streams: settings, topic partitions and the producer. It needs
 * no Java VM.
 *
 *     static void on_sent(int32_t err, streams_producer_record_t record, int partition,
 *                         int64_t offset, void* ctx) {
 *       if (err != 0) fprintf(stderr, "not sent: %d\n", err);
 *       streams_producer_record_destroy(record);
 *     }
 *
 *     streams_config_t config;
 *     streams_config_create(&config);
 *     streams_config_set(config, "buffer.memory", "8388608");
 *     streams_producer_t producer;
 *     streams_producer_create(config, &producer);
 *     streams_config_destroy(config);  // The producer keeps a copy.
 *
 *     streams_topic_partition_t tp;
 *     streams_topic_partition_create("/apps/clicks:pages", -1, &tp);
 *     streams_producer_record_t record;
 *     streams_producer_record_create(tp, "user7", 5, "/index.html", 11, &record);
 *     streams_producer_send(producer, record, on_sent, NULL);
 *     streams_producer_flush(producer);  // Every callback has run.
 *     streams_producer_destroy(producer);
 *     streams_topic_partition_destroy(tp);
 *
 * Names. A topic is named by its stream's absolute path, a colon and the topic's name:
 * "/apps/clicks:pages", or "/vesk/CLUSTER/apps/clicks:pages" for a stream of another cluster than
 * the default one. A topic's name has 1 to 255 characters from letters, digits, '-', '.' and '_'.
 * A topic that does not exist is created on first use, with the stream's default number of
 * partitions, if the stream allows that.
 *
 * Errors. Every function returns 0 or an error code, an errno value. A NULL or foreign handle,
 * a NULL pointer, a bad name or a bad setting gives EINVAL, and a line saying why on standard
 * error. Besides: ENOENT for a deleted topic, EPERM for a topic that does not exist in a stream
 * that does not create topics on first use, and the server's codes for writes that failed.
 *
 * Records and memory. A record points at the caller's topic partition, key and value: nothing is
 * copied, so they must stay valid and unchanged from the send until the record's callback has
 * started. The callback runs once for each record that was sent, on a thread of the library, and
 * may destroy the record or send it again. A send that is refused runs the callback at once, on
 * the sending thread, and also returns the code. A send waits while the producer's buffer memory
 * ("buffer.memory") or the megabyte that one partition may hold is taken up by records not yet
 * written.
 *
 * Threads. Handles may be used from any thread, except that one record must not be sent or
 * destroyed from two threads at once, and no handle may be used once it is being destroyed. The
 * one exception is a callback: a record that it sends while its producer is being destroyed is
 * refused with EINVAL, and without a callback.
 */
#ifndef VESK_STREAMS_H_
#define VESK_STREAMS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ---- */

typedef void* streams_config_t;
typedef void* streams_topic_partition_t;
typedef void* streams_producer_t;
typedef void* streams_producer_record_t;

/*
 * How a sent record ended. With err 0, `partition` is the index of the partition that the record
 * was written to and `offset` the record's place in it; otherwise both are -1 if the record was
 * refused before it was queued.
 */
typedef void (*streams_producer_cb)(int32_t err, streams_producer_record_t record, int partition,
                                    int64_t offset, void* cb_ctx);

/* ---- Settings ---- */

/* A new set of settings, each at its default. */
int32_t streams_config_create(streams_config_t* config);

/*
 * Sets one setting from text. Numbers are decimal digits without a sign; flags are "true" or
 * "false" in any case. The settings and their defaults:
 *
 *     client.id                                 the user's name    names the producer in its rows
 *     fs.vesk.rpc.timeout                       300                seconds, at least 30
 *     fs.vesk.hardmount                         true               retry calls without limit
 *     streams.parallel.flushers.per.partition   true               several writes of one partition
 *                                                                  at once
 *     buffer.memory                             33554432           bytes of records not yet written
 *     streams.buffer.max.time.ms                3000               how long records wait to be
 *                                                                  written together
 *     metadata.max.age.ms                       300000             how often topics are read anew
 *     streams.producer.default.stream, group.id, enable.auto.commit, auto.commit.interval.ms,
 *     max.partition.fetch.bytes, fetch.min.bytes, auto.offset.reset (latest, earliest or none),
 *     streams.consumer.default.stream, streams.zerooffset.record.on.eof: kept for consumers.
 *
 * The RPC timeout and hard mount apply when no other streams client of the process is open.
 */
int32_t streams_config_set(streams_config_t config, const char* param_name, const char* value);
int32_t streams_config_destroy(streams_config_t config);
/* Writes the settings to standard output. */
int32_t streams_config_print(streams_config_t config);

/* ---- Topic partitions ---- */

/*
 * A partition of a topic: `partition_id` from 0, or -1 to let the producer choose one, by the
 * record's key when it has one, and otherwise a new one every 64 records.
 */
int32_t streams_topic_partition_create(const char* topic_name, int partition_id,
                                       streams_topic_partition_t* tp);
int32_t streams_topic_partition_destroy(streams_topic_partition_t tp);
/* The whole name as it was given, stream path and all; valid while the handle lives. */
int32_t streams_topic_partition_get_topic_name(streams_topic_partition_t tp,
                                               const char** topic_name);
int32_t streams_topic_partition_get_partition_id(streams_topic_partition_t tp, int* partition_id);

/* ---- Producer ---- */

/* `config` may be NULL for the defaults; the producer keeps a copy. */
int32_t streams_producer_create(streams_config_t config, streams_producer_t* producer);

/* Writes every record sent so far, runs their callbacks and frees the producer. */
int32_t streams_producer_destroy(streams_producer_t producer);

/*
 * Queues the record, or refuses it, calling `callback` at once as well. The record is in use, and
 * cannot be sent again or destroyed, until its callback starts.
 */
int32_t streams_producer_send(streams_producer_t producer, streams_producer_record_t record,
                              streams_producer_cb callback, void* cb_ctx);

/* Returns once every record sent before has been written, or has failed, and called back. */
int32_t streams_producer_flush(streams_producer_t producer);

/* The topic's number of partitions; the topic is created if need be. */
int32_t streams_producer_get_num_partitions(streams_producer_t producer, const char* topic_name,
                                            int* num_partitions);

/* ---- Records to send ---- */

/*
 * A record of `value_size` bytes, at least 1, and a key that may be absent (NULL with size 0).
 * Nothing is copied.
 */
int32_t streams_producer_record_create(streams_topic_partition_t tp, const void* key,
                                       uint32_t key_size, const void* value, uint32_t value_size,
                                       streams_producer_record_t* record);
int32_t streams_producer_record_get_key(streams_producer_record_t record, const void** key,
                                        uint32_t* key_size);
int32_t streams_producer_record_get_value(streams_producer_record_t record, const void** value,
                                          uint32_t* value_size);
/* The caller's own handle, as the record was made with it. */
int32_t streams_producer_record_get_topic_partition(streams_producer_record_t record,
                                                    streams_topic_partition_t* tp);
/* Frees the record, not what it points at. Fails while the record is in use. */
int32_t streams_producer_record_destroy(streams_producer_record_t record);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESK_STREAMS_H_ */
