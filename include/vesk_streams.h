/*
 * The C interface of libDuveDadent's streams: settings, topic partitions, the producer and the
 * consumer. It needs no Java VM.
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
 * Errors. Every function returns 0 or an error code, an errno value. A NULL handle, one that was
 * destroyed or never handed out, one of another kind, a NULL pointer, a bad name or a bad setting
 * gives EINVAL, and a line saying why on standard error. A call that comes while another thread
 * destroys its handle gets EINVAL too; the destroy waits for the calls already inside the handle,
 * but for a consumer's, which ends a blocked poll and lets the consumer go once they have left.
 * Besides, for sends and the calls that look a topic up: ENOENT for a deleted topic, or when
 * the cluster list is not where $VESK_HOME says (the trace names the file), EINVAL for a stream
 * that does not exist or whose cluster cannot be reached (the trace says which), EPERM for a topic
 * that does not exist in a stream that does not create topics on first use, VESK_ENOTICKET (20020)
 * when the stream's cluster is secure and the user has no ticket for it (the trace names the file
 * looked for) and VESK_EBADTICKET (20021) for one that is not valid, and the server's codes for
 * writes that failed. A consumer's subscription is not such a call: see
 * streams_consumer_subscribe_topics. Only streams_config_print writes to standard output; the
 * library's lines go to standard error, and fs.vesk.trace in core-site.xml sets their level, the
 * refusals' too (FATAL quiets them). Until the library has started (a first producer, consumer or
 * connect), no setting has been read, and a refusal's line is written whatever it will say.
 *
 * A broken connection to a server gives the code that it was closed with, whatever strerror()
 * calls it: hdfs.h lists them (1, 7, 14, 72, 104, 111).
 *
 * Records and memory. A record points at the caller's key and value: they are not copied, so they
 * must stay valid and unchanged from the send until the record's callback has started. A record
 * keeps its topic partition: one destroyed before the record goes with it, and one that a consumer
 * lent is copied. The callback runs once for each record that was sent, on a thread of the
 * library, and may destroy the record or send it again, but not flush or destroy its producer
 * (both return EDEADLK there). Nor should it flush or destroy another producer: that waits for the
 * library's threads, one of which is running the callback. A send that is refused runs the callback
 * at once, on the sending thread, and also returns the code. A send waits while the producer's
 * buffer memory ("buffer.memory") or the megabyte that one partition may hold is taken up by
 * records not yet written; one from a callback never waits, and may take the producer past both for
 * a while.
 *
 * Exit. Records are written in the background: those sent but not yet written when the program
 * exits are lost, with no line to say so, unless streams_producer_flush or
 * streams_producer_destroy has returned first. A consumer's positions that were not committed are
 * lost the same way: the next reader of its group starts at the last commit.
 *
 * Threads. Handles may be used from any thread, except that one record must not be sent or
 * destroyed from two threads at once, and no handle may be used once it is being destroyed. The
 * one exception is a callback: a record that it sends while its producer is being destroyed is
 * refused with EINVAL, and without a callback.
 *
 * fork(). The child of a process that has used the library has none of its threads. In it every
 * call on a handle and every create (of a config, a topic partition, a producer, a record, a
 * consumer) fails at once with ECHILD, before any thread starts, with a line on standard error
 * saying why. The child may still exit.
 */
#ifndef VESK_STREAMS_H_
#define VESK_STREAMS_H_

#include <stdint.h>

/* The platform's codes for tickets, which strerror() does not know; every interface gives them. */
#ifndef VESK_ENOTICKET
#define VESK_ENOTICKET 20020  /* The cluster is secure and the user has no ticket for it. */
#define VESK_EBADTICKET 20021 /* The user's ticket is not valid: expired, or not for this user. */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ---- */

typedef void* streams_config_t;
typedef void* streams_topic_partition_t;
typedef void* streams_producer_t;
typedef void* streams_producer_record_t;
typedef void* streams_consumer_t;
/* One partition's share of one poll: its messages, read with the streams_msg_* functions. */
typedef void* streams_consumer_record_t;

/*
 * How a sent record ended. With err 0, `partition` is the index of the partition that the record
 * was written to and `offset` the record's place in it; otherwise both are -1 if the record was
 * refused before it was queued. ETIMEDOUT says that the outcome is not known: a write of the
 * record whose reply was lost may have stored it, and a later try failed; read the partition to
 * learn. A write whose reply was lost is sent again, so a record told 0 may also be stored twice.
 */
typedef void (*streams_producer_cb)(int32_t err, streams_producer_record_t record, int partition,
                                    int64_t offset, void* cb_ctx);

/*
 * Partitions assigned to a consumer of a group, or taken from it. The handles belong to the
 * consumer and are valid during the call. The callback runs on the subscribing thread or on one of
 * the consumer's threads, and must neither change the subscription nor destroy the consumer: it
 * holds what those calls wait for, so from the callback they return EDEADLK and the consumer goes
 * on.
 */
typedef void (*streams_rebalance_cb)(streams_topic_partition_t* partitions, uint32_t count,
                                     void* cb_ctx);

/*
 * How a commit ended: err 0, or the first failure. The partitions and offsets are the caller's
 * arrays for a commit of chosen partitions, which the caller keeps, with the handles in them,
 * until the callback has run; for a commit of all positions they are what the consumer committed,
 * valid during the call.
 */
typedef void (*streams_commit_cb)(int32_t err, streams_topic_partition_t* partitions,
                                  int64_t* offsets, uint32_t count, void* cb_ctx);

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
 *                                                                  prepared at once; they reach
 *                                                                  the stream in record order
 *     buffer.memory                             33554432           bytes of records not yet written
 *     streams.buffer.max.time.ms                3000               how long records wait to be
 *                                                                  written together (0 and 1
 *                                                                  mean about 2)
 *     metadata.max.age.ms                       300000             how often topics are read anew
 *     streams.producer.default.stream           (none)             the stream of bare topic names
 *
 * and for consumers:
 *
 *     group.id                                  (none)             the group that shares the
 *                                                                  partitions of its topics
 *     enable.auto.commit                        true               commit the positions regularly
 *     auto.commit.interval.ms                   1000               how often
 *     max.partition.fetch.bytes                 1048576            bytes of one partition in a poll
 *     fetch.min.bytes                           1                  bytes a poll waits for
 *     auto.offset.reset                         latest             where a partition without a
 *                                                                  commit starts: latest, earliest
 *                                                                  or none (the poll reports
 *                                                                  ENOENT until a seek); one that
 *                                                                  appears while subscribed starts
 *                                                                  at its beginning
 *     streams.consumer.default.stream           (none)             the stream of bare topic names
 *     streams.zerooffset.record.on.eof          true               an empty message at offset 0
 *                                                                  marks each end of a partition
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
/* Records made with the handle keep what they need of it until they are destroyed. */
int32_t streams_topic_partition_destroy(streams_topic_partition_t tp);
/* The whole name as it was given, stream path and all; valid while the handle lives. */
int32_t streams_topic_partition_get_topic_name(streams_topic_partition_t tp,
                                               const char** topic_name);
int32_t streams_topic_partition_get_partition_id(streams_topic_partition_t tp, int* partition_id);

/* ---- Producer ---- */

/* `config` may be NULL for the defaults; the producer keeps a copy. */
int32_t streams_producer_create(streams_config_t config, streams_producer_t* producer);

/*
 * Writes every record sent so far, runs their callbacks and frees the producer. From a callback of
 * the producer's records, which it would wait for, it returns EDEADLK and leaves the producer open.
 */
int32_t streams_producer_destroy(streams_producer_t producer);

/*
 * Queues the record, or refuses it, calling `callback` at once as well. The callback is required:
 * a NULL one is refused with EINVAL, and the record is not sent; it is where a send's outcome and
 * the record's end are told. The record is in use, and cannot be sent again or destroyed, until its
 * callback starts.
 */
int32_t streams_producer_send(streams_producer_t producer, streams_producer_record_t record,
                              streams_producer_cb callback, void* cb_ctx);

/*
 * Returns once every record sent before has been written, or has failed, and called back. From a
 * callback of the producer's records, which it would wait for, it returns EDEADLK at once.
 */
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

/* ---- Consumer ---- */

/*
 * A consumer reads the partitions it subscribes to, one poll at a time, and keeps a position in
 * each: the offset of the next message it hands out. Positions start at the committed offset
 * ("cursor") of the consumer's group, or where "auto.offset.reset" says when there is none. In a
 * group ("group.id"), the stream's meta server shares each topic's partitions among the members
 * and commits are stored in the stream; without a group a consumer reads every partition of its
 * topics and keeps its commits in memory.
 *
 * A member that starts a partition of which its group has no cursor records its start as the
 * group's cursor before it reads, whatever its "auto.offset.reset", so that a member that takes
 * the partition over never starts past what this one was given. streams_consumer_committed then
 * gives that start, and a group that never commits starts there again when it restarts, reading
 * again everything since its first start ("latest" too). The reset policy applies only to the
 * partitions a topic had when the subscription began: a partition that appears later (the topic
 * grew, or was made after the subscription) holds nothing older, and is read from its beginning.
 *
 * A rebalance moves a partition to another member only once the member that held it has let go of
 * it, committing its position first, so the next owner starts where it stopped. What a rebalance
 * can deliver again are the messages the old owner handed out after its last commit that was
 * stored: the new owner starts at that commit. That happens when the commit before letting go
 * fails, or when the group gives up on a member that it has not heard from for a while, whose
 * partitions go to the others at once, while that member goes on reading. A member that learns a
 * partition is another's, from a commit refused with ESTALE or from the meta server's answer,
 * hands out none of its messages from then on.
 *
 * How long a partition of a group can go unread, and what the caller can do:
 * - A member that was killed, or whose host or network went away, keeps its partitions until the
 *   group gives up on its silence (the meta server's time-out; 10 to 12 seconds seen). A member
 *   that ends otherwise destroys its consumer, which tells the group (above).
 * - A member that its meta server has not answered for 5 seconds hands out nothing of its group
 *   until it is answered, and its partitions wait meanwhile. It then goes on where it was, or, if
 *   the group changed meanwhile, tells its revoke and assign callbacks of a partition before it
 *   reads it again from the group's cursor.
 * - A member whose acknowledgements of a new share fail keeps reading what it holds, and the
 *   partitions it let go wait until an acknowledgement goes through: it tries again at each
 *   heartbeat, once a second, without end while its heartbeats go through. Destroying the
 *   consumer frees them at once.
 * - The partitions that a revoke callback is told of are read by nobody until it returns, and up
 *   to 2 seconds more, until the next owner hears of them: keep the callback short. The member
 *   stays in its group meanwhile, and a partition that the group gives it meanwhile (one that a
 *   member that left or was killed held, say) waits for the callback as well, after whatever
 *   freed it.
 * - A member that stops polling while its heartbeats go on keeps its partitions for as long as
 *   it lives: nothing in the protocol bounds the time between polls. A program that stops reading
 *   for long unsubscribes or destroys the consumer; pausing a partition does not let go of it.
 * - The first member of a new group reads every partition until the others' shares reach them,
 *   1 to 2 seconds after they join: the first lets go at its next heartbeat, and the others take
 *   over at theirs.
 *
 *     streams_consumer_t consumer;
 *     streams_consumer_create(config, &consumer);
 *     const char* topics[] = {"/apps/clicks:pages"};
 *     streams_consumer_subscribe_topics(consumer, topics, 1, NULL, NULL, NULL);
 *     streams_consumer_record_t* records;
 *     uint32_t count;
 *     if (streams_consumer_poll(consumer, 1000, &records, &count) == 0) {
 *       for (uint32_t r = 0; r < count; r++) {
 *         uint32_t messages;
 *         streams_consumer_record_get_message_count(records[r], &messages);
 *         for (uint32_t m = 0; m < messages; m++) {
 *           void* value;
 *           uint32_t size;
 *           streams_msg_get_value(records[r], m, &value, &size);
 *         }
 *         streams_consumer_record_destroy(records[r]);
 *       }
 *     }
 *     streams_consumer_commit_all_sync(consumer);
 *     streams_consumer_destroy(consumer);
 *
 * Besides the codes above: EINVAL for a destroyed consumer, ENOENT for a partition the consumer
 * does not read, ENOMSG when no commit is stored, EINTR from a poll that
 * streams_consumer_wakeup ended.
 *
 * Partition handles passed in remain the caller's. Each call that hands out memory says what frees
 * it: not every array is the caller's to free.
 */

/* `config` may be NULL for the defaults; the consumer keeps a copy. */
int32_t streams_consumer_create(streams_config_t config, streams_consumer_t* consumer);

/*
 * Ends the subscription and frees the consumer once the calls still inside it have returned (a
 * blocked poll returns EINVAL) and asynchronous commits have called back. It commits nothing
 * itself. Every record of its polls must be destroyed before.
 *
 * A member of a group returns once the group's meta servers have taken its unsubscription (one
 * refused is sent again a second later), or after 5 seconds at most when one does not (the group
 * then hands its partitions on when it gives up on the member's silence), so that a program may
 * exit right after. Called on another thread while one of the consumer's rebalance callbacks
 * runs, it first waits for that callback to return. From a commit callback that runs on a thread
 * of the library it does not wait.
 */
int32_t streams_consumer_destroy(streams_consumer_t consumer);

/* Reads exactly these partitions, with no group sharing them. */
int32_t streams_consumer_assign_partitions(streams_consumer_t consumer,
                                           streams_topic_partition_t* partitions, uint32_t count);

/*
 * Reads every partition of these topics, or in a group its share of them. Either callback may be
 * NULL; before partitions are taken away, the consumer commits its positions in them.
 *
 * The topics are looked up later, by the consumer's threads, so the call answers 0 whatever the
 * names: a topic that does not exist yet is looked for again every tenth of "metadata.max.age.ms",
 * but no more often than every 10 seconds (every 30 with the default), and once found it is read
 * from its beginning; polls hand out nothing meanwhile. A stream that does not exist, a cluster
 * list that is not where $VESK_HOME says, or a secure cluster for which the user has no ticket or
 * a refused one (the trace names the ticket file), is told only on the trace, and so is a name
 * that is not well formed, which is skipped while the others are subscribed to. A NULL name gives
 * EINVAL, and nothing is subscribed to.
 */
int32_t streams_consumer_subscribe_topics(streams_consumer_t consumer, const char** topics,
                                          uint32_t count, streams_rebalance_cb assign_cb,
                                          streams_rebalance_cb revoke_cb, void* cb_ctx);

/*
 * As subscribe_topics for the topics of a stream whose names the regular expression after the
 * colon matches: "/apps/clicks:page.*". New topics are picked up as topics are read anew
 * ("metadata.max.age.ms"); one made after the subscription began is read from its beginning, as
 * is every topic of a stream that did not exist yet when the subscription began. A stream that
 * could not be opened for another reason, such as a lost reply, is scanned again there, and the
 * topics that the first scan to succeed finds start as the reset policy says.
 */
int32_t streams_consumer_subscribe_regex(streams_consumer_t consumer, const char* topic_regex,
                                         streams_rebalance_cb assign_cb,
                                         streams_rebalance_cb revoke_cb, void* cb_ctx);

/* In a group, returns as streams_consumer_destroy does: once the unsubscription is taken. */
int32_t streams_consumer_unsubscribe(streams_consumer_t consumer);

/*
 * The partitions the consumer reads now. Always returns 0 once the arguments are valid; a list
 * that could not be made is NULL with a count of 0. The caller destroys each handle with
 * streams_topic_partition_destroy() and frees the array with free().
 */
int32_t streams_consumer_get_assignment(streams_consumer_t consumer,
                                        streams_topic_partition_t** partitions, uint32_t* count);

/* The topics subscribed to, by full name; NULL and 0 as for get_assignment. The caller frees each
 * name, then the array, with free(). */
int32_t streams_consumer_get_subscription(streams_consumer_t consumer, char*** topics,
                                          uint32_t* count);

/*
 * Commits: the offset given for a partition is that of the next message to read. A commit runs
 * its callback once, on the calling thread or on a thread of the consumer, and the consumer waits
 * for asynchronous commits when it is destroyed (their callbacks then get EINVAL). A cursor whose
 * write lost its reply is read back, and written again if it never landed; a commit that could
 * still not write it gives EAGAIN, and can be made again. One whose cursor could not be read back
 * gives ETIMEDOUT, its outcome not known, and streams_consumer_committed then reads the stored
 * cursor. A consumer writes its commits one at a time, each with its outcome settled before the
 * next is written, and a commit's cursors take effect in the order their positions were chosen: an
 * asynchronous commit that comes to be written after a later commit (such as the one a member
 * makes before it leaves) leaves the partitions that one wrote as it left them. In a group, ESTALE
 * (116) says that a partition's cursor was written by the member that holds the partition now:
 * this one no longer does, so its commit of the partition is refused and leaves the cursor as it
 * is (see the rebalances above); the other partitions are committed all the same.
 */
int32_t streams_consumer_commit_sync(streams_consumer_t consumer,
                                     streams_topic_partition_t* partitions, int64_t* offsets,
                                     uint32_t count);
int32_t streams_consumer_commit_async(streams_consumer_t consumer,
                                      streams_topic_partition_t* partitions, int64_t* offsets,
                                      uint32_t count, streams_commit_cb callback, void* cb_ctx);
/* Commits every position. */
int32_t streams_consumer_commit_all_sync(streams_consumer_t consumer);
/* `callback` may be NULL. */
int32_t streams_consumer_commit_all_async(streams_consumer_t consumer, streams_commit_cb callback,
                                          void* cb_ctx);

/* Moves the position; offset 0 is a partition's beginning. */
int32_t streams_consumer_seek(streams_consumer_t consumer, streams_topic_partition_t partition,
                              int64_t offset);
int32_t streams_consumer_seek_to_beginning(streams_consumer_t consumer,
                                           streams_topic_partition_t* partitions, uint32_t count);
/* After the last message: only new ones come. */
int32_t streams_consumer_seek_to_end(streams_consumer_t consumer,
                                     streams_topic_partition_t* partitions, uint32_t count);

/*
 * The last offset committed for the partition, or in a group the start a member recorded (see
 * above); ENOMSG when none is.
 */
int32_t streams_consumer_committed(streams_consumer_t consumer, streams_topic_partition_t partition,
                                   int64_t* offset);
/*
 * The offset of the next message the partition hands out; EAGAIN while it is not known yet, as
 * for a "latest" start whose partition could not be asked where it ends.
 */
int32_t streams_consumer_position(streams_consumer_t consumer, streams_topic_partition_t partition,
                                  int64_t* offset);

/*
 * Waits up to `timeout_ms` milliseconds for messages and hands out one record for each partition
 * that has some, or has something to report, in `*records`: NULL and 0 when none has. A timeout of
 * 0 waits without limit, except in the first poll after each subscribe or assign call, which
 * returns at once with what has come, often nothing. The records are the caller's, to be
 * destroyed one by one, and are handed out together with an error code too. A partition with
 * something to report (its start cannot be read, as with "auto.offset.reset" none and no commit, or
 * another failure) comes as a record whose messages end there, often with none; the failure itself
 * is traced, as records carry no code.
 * Each time a partition is read to its end, a record of one empty message at offset 0 says so
 * unless "streams.zerooffset.record.on.eof" is false. Messages start at offset 1, so such a marker
 * is the message at offset 0 with a NULL value; its offset is no position, and what to commit is
 * the offset of the last real message plus 1.
 *
 * A consumer that has neither subscribed nor been assigned partitions has nothing to read: its
 * poll waits out the whole `timeout_ms` (0: returns at once the first time, and later waits without
 * limit) and gives no records, with 0. A new group's partitions start at their end ("latest"), so
 * a program that reads what it produced just before sets "auto.offset.reset" to "earliest".
 *
 * Memory: each record is destroyed with streams_consumer_record_destroy(). The array `*records`
 * belongs to the poll, not to the caller: it goes with the poll's last record and must not be
 * freed, nor read after that record is destroyed.
 */
int32_t streams_consumer_poll(streams_consumer_t consumer, uint64_t timeout_ms,
                              streams_consumer_record_t** records, uint32_t* count);

/* The topic's number of partitions. */
int32_t streams_consumer_get_num_partitions(streams_consumer_t consumer, const char* topic_name,
                                            uint32_t* num_partitions);

/*
 * The topics of a stream and their numbers of partitions, in name order, deleted ones too. The
 * name is a stream path, or a stream path, a colon and a regular expression over topic names; a
 * name without a leading '/' is a topic or expression of "streams.consumer.default.stream", which
 * NULL lists whole. The caller frees each name, the array of names and that of counts with free().
 */
int32_t streams_consumer_list_topics(streams_consumer_t consumer, const char* stream_name,
                                     char*** topic_names, int32_t** num_partitions,
                                     uint32_t* num_topics);

/* Stops handing out messages of these partitions, losing and repeating nothing, until resumed. */
int32_t streams_consumer_pause(streams_consumer_t consumer, streams_topic_partition_t* partitions,
                               uint32_t count);
int32_t streams_consumer_resume(streams_consumer_t consumer, streams_topic_partition_t* partitions,
                                uint32_t count);

/* A poll under way returns EINTR; when none runs, nothing happens. */
int32_t streams_consumer_wakeup(streams_consumer_t consumer);

/* ---- Polled records and their messages ---- */

/*
 * The partition's handle, which the consumer owns: valid until the record is destroyed, and not to
 * be destroyed by the caller.
 */
int32_t streams_consumer_record_get_topic_partition(streams_consumer_record_t record,
                                                    streams_topic_partition_t* partition);
int32_t streams_consumer_record_get_message_count(streams_consumer_record_t record,
                                                  uint32_t* count);
/*
 * Frees the record. Records of one poll must not be destroyed from two threads at once, and all
 * must be destroyed before their consumer. Keys, values and producer names point into the poll's
 * memory, which goes with its last record.
 */
int32_t streams_consumer_record_destroy(streams_consumer_record_t record);

/* Message `index`, from 0 to the message count - 1. A message without a key has NULL and 0. Keys,
 * values and producers point into the poll's memory: they are not freed by the caller, and last
 * until the poll's last record is destroyed. */
int32_t streams_msg_get_key(streams_consumer_record_t record, uint32_t index, void** key,
                            uint32_t* size);
/* The end-of-partition message has NULL and 0. */
int32_t streams_msg_get_value(streams_consumer_record_t record, uint32_t index, void** value,
                              uint32_t* size);
int32_t streams_msg_get_offset(streams_consumer_record_t record, uint32_t index, int64_t* offset);
/* When the message's row was written. */
int32_t streams_msg_get_timestamp(streams_consumer_record_t record, uint32_t index,
                                  int64_t* timestamp);
/* The producing client's id, NUL-terminated, or NULL. */
int32_t streams_msg_get_producer(streams_consumer_record_t record, uint32_t index, char** producer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESK_STREAMS_H_ */
