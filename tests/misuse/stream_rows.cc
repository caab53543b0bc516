// The stream calls of vesk_streams.h. Each refuses a null or foreign handle and a null pointer with
// EINVAL.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "rows.h"
#include "vesk_streams.h"

namespace vesk::fs::test::misuse {
namespace {

// Builds the misuse rows of the stream calls as data whose library work is put off until a case is
// called. A Kind names the functions that make handles of one type, On turns it and a call into
// three cases for a bad handle, Also makes one case for another bad argument, and operator+ joins
// them into the rows of StreamRows. The cases hold function pointers, so handles come into being
// inside the chosen call. The shared partition, producer and consumer are made on first use and
// kept for the process, and a handle that can't be made ends the process through SetupFailed.
std::mutex mutex;
std::condition_variable called;
int calls = 0;
int lastError = -1;

// Takes the lock, so it may run on a different thread from the one that sent. An error given here
// does not enter the Answer of a case: Ask builds that from the return value and errno and leaves
// `callback` at -1.
void Sent(int32_t err, streams_producer_record_t, int, int64_t, void*) {
  std::lock_guard lock(mutex);
  ++calls;
  lastError = err;
  called.notify_all();
}
// Passes its error through Sent, so commits and sends update the same state under the same lock.
// The list and offsets are neither read nor freed here.
void Committed(int32_t err, streams_topic_partition_t*, int64_t*, uint32_t, void*) {
  Sent(err, nullptr, 0, 0, nullptr);
}

// Takes the handle by reference because callers write Made(create(&c), c, ...): the arguments may
// be evaluated in either order, and a copy could be taken while `c` is still null. The reference
// is read in the body, when the create has certainly run. Any code but 0 ends the process, so a
// caller never goes on with a handle from a failed create.
template <typename T>
T Made(int32_t err, const T& handle, const char* what) {  // Read after the create.
  if (err != 0) SetupFailed(std::string(what) + " answers " + std::to_string(err));
  return handle;
}

// The one topic of these cases. The cases that list or match topics use "/s" and "/s:.*", which
// follow from this name and must change with it.
const char kTopic[] = "/s:t";

// Makes a new config at each call, unlike Partition, Producer and Consumer, so ClosedConfig can
// destroy its own without touching one that is in use elsewhere.
streams_config_t Config() {
  streams_config_t c = nullptr;
  return Made(streams_config_create(&c), c, "streams_config_create");
}
// Returns the old handle value after the destroy. The pointer is not null but no longer names a
// live object, which is just what the "destroyed" cases need to pass.
streams_config_t ClosedConfig() {
  streams_config_t c = Config();
  // A destroy that fails must stop the case here. Otherwise the handle might still be live, and
  // the call under test would be judged on a case that was never set up.
  if (streams_config_destroy(c) != 0) SetupFailed("streams_config_destroy");
  return c;
}
// Makes the partition on the first call and returns the same handle from then on. The static sits
// inside the function, not at namespace scope, so that building the rows does not create it. Code
// here must not destroy it, since Record, Polled and many cases go on using it.
streams_topic_partition_t Partition() {
  static streams_topic_partition_t tp = [] {
    streams_topic_partition_t made = nullptr;
    return Made(streams_topic_partition_create(kTopic, 0, &made), made,
                "streams_topic_partition_create");
  }();
  return tp;
}
// Creates a partition of its own instead of destroying the one from Partition(), whose static
// would then hand a dead handle to later callers in the process.
streams_topic_partition_t ClosedPartition() {
  streams_topic_partition_t tp = nullptr;
  Made(streams_topic_partition_create(kTopic, 0, &tp), tp, "streams_topic_partition_create");
  if (streams_topic_partition_destroy(tp) != 0) SetupFailed("streams_topic_partition_destroy");
  return tp;
}
// One producer for the process. Polled relies on this: it calls Producer() once to send and again
// to flush, and both must reach the same producer.
streams_producer_t Producer() {
  static streams_producer_t p = [] {
    streams_producer_t made = nullptr;
    return Made(streams_producer_create(nullptr, &made), made, "streams_producer_create");
  }();
  return p;
}
// Destroys a separate producer, so the shared one stays usable in the same process.
streams_producer_t ClosedProducer() {
  streams_producer_t p = nullptr;
  Made(streams_producer_create(nullptr, &p), p, "streams_producer_create");
  if (streams_producer_destroy(p) != 0) SetupFailed("streams_producer_destroy");
  return p;
}
const char kValue[] = "value";
// Makes a new record over the shared partition at each call. The sizes match the data: 1 byte for
// "k", and 5 for "value" without its closing zero, though the array kValue has 6 bytes.
streams_producer_record_t Record() {
  streams_producer_record_t r = nullptr;
  return Made(streams_producer_record_create(Partition(), "k", 1, kValue, 5, &r), r,
              "streams_producer_record_create");
}
// Record() gives a fresh handle, so destroying it here takes nothing from another caller. The
// shared partition it was made with stays alive.
streams_producer_record_t ClosedRecord() {
  streams_producer_record_t r = Record();
  if (streams_producer_record_destroy(r) != 0) SetupFailed("streams_producer_record_destroy");
  return r;
}
// One consumer for the process. The assignment and the position that Polled sets are kept in this
// handle, so its later polls must get the same one.
streams_consumer_t Consumer() {
  static streams_consumer_t c = [] {
    streams_consumer_t made = nullptr;
    return Made(streams_consumer_create(nullptr, &made), made, "streams_consumer_create");
  }();
  return c;
}
// Uses its own consumer for the same reason as ClosedProducer: the shared one must outlive this
// call.
streams_consumer_t ClosedConsumer() {
  streams_consumer_t c = nullptr;
  Made(streams_consumer_create(nullptr, &c), c, "streams_consumer_create");
  if (streams_consumer_destroy(c) != 0) SetupFailed("streams_consumer_destroy");
  return c;
}

// A polled record that holds one message, which this process has just sent.
streams_consumer_record_t Polled() {
  // The flush comes after the send and before the polls, so that the message is pushed out rather
  // than left waiting in the producer. If the send fails, || skips the flush and set-up ends at
  // once.
  if (streams_producer_send(Producer(), Record(), Sent, nullptr) != 0 ||
      streams_producer_flush(Producer()) != 0) {
    SetupFailed("sending a message");
  }
  streams_topic_partition_t partitions[] = {Partition()};
  // Assigns first, then seeks, as the seek concerns a partition that the consumer must already
  // hold. Starting from the beginning means that a message sent before the assignment is still
  // found.
  if (streams_consumer_assign_partitions(Consumer(), partitions, 1) != 0 ||
      streams_consumer_seek_to_beginning(Consumer(), partitions, 1) != 0) {
    SetupFailed("assigning the partition");
  }
  // A poll may answer 0 with no records, so one empty poll is not yet a failure. The loop gives up
  // after 20 tries, which keeps a missing message from turning into an endless wait.
  for (int tries = 0; tries < 20; ++tries) {
    // Both outs are declared inside the loop, so each try starts from null and 0 and cannot act on
    // what an earlier poll left.
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    if (streams_consumer_poll(Consumer(), 1000, &records, &count) == 0 && count > 0) {
      // Starts at 1 because records[0] goes to the caller. With a count of 3, records 1 and 2 are
      // destroyed and 0 is returned; with a count of 1 the loop does nothing.
      for (uint32_t i = 1; i < count; ++i) streams_consumer_record_destroy(records[i]);
      return records[0];
    }
  }
  // SetupFailed does not return, so the function needs no return after it.
  SetupFailed("polling a record");
}
// Costs a full send and poll before the destroy, because a polled record cannot be created
// directly. A failure in any of these steps ends the process as a set-up failure, not as a wrong
// answer of the call under test.
streams_consumer_record_t ClosedPolled() {
  streams_consumer_record_t r = Polled();
  if (streams_consumer_record_destroy(r) != 0) SetupFailed("streams_consumer_record_destroy");
  return r;
}

// Describes one type of handle by functions instead of by handles, so a Kind can exist before the
// library is touched. The function types return void*, and the functions above are stored in them
// without a cast, so the handle types are all void* and the compiler cannot tell one from another.
// The mix-ups must therefore be caught at run time.
struct Kind {
  const char* name;
  void* (*live)();
  void* (*closed)();
  // Makes a live handle of a different type. It has to be live, or the case would only repeat the
  // destroyed one.
  void* (*other)();
  const char* otherName;
};

// These constants hold just text and function addresses, so they are initialized without running
// any code. They must also last for the whole process, because the cases from On keep pointers to
// them.
const Kind kConfig{"config", Config, ClosedConfig, Partition, "partition"};
const Kind kPartition{"partition", Partition, ClosedPartition, Config, "config"};
const Kind kProducer{"producer", Producer, ClosedProducer, Consumer, "consumer"};
const Kind kRecord{"record", Record, ClosedRecord, Partition, "partition"};
const Kind kConsumer{"consumer", Consumer, ClosedConsumer, Producer, "producer"};
// Pairs the two record types, the likeliest to be confused. Its wrong handle comes from Record(),
// so that case needs no message to be sent or polled.
const Kind kPolled{"polled record", Polled, ClosedPolled, Record, "producer record"};

using Call = Answer (*)(void*);

// Makes the cases in a fixed order: null, destroyed, wrong type. Configured depends on null being
// first. The given call receives the bad handle and supplies the other arguments itself; those
// should be valid, or a refusal could be due to them and prove nothing about the handle.
std::vector<Case> On(const Kind& kind, Call call) {
  const std::string name = kind.name;
  // The lambdas copy this pointer, not the reference or the Kind, so the Kind must outlive the
  // cases. A temporary passed to On would leave them pointing at a dead object.
  const Kind* k = &kind;
  // closed() and other() are called within the lambdas. Calling them here and capturing the result
  // would create handles for every row in every process, against the rule in rows.h.
  return {{"null " + name, kEinval, [=] { return call(nullptr); }},
          {"destroyed " + name, kEinval, [=] { return call(k->closed()); }},
          {std::string(kind.otherName) + " as " + name, kEinval, [=] { return call(k->other()); }}};
}

// Appends b to a, keeping the order, so sums read from left to right. The seek row, for example,
// is 3 consumer cases, 3 partition cases and 1 for the offset, 7 in all. Both vectors are taken by
// value and the cases of b are moved out. Single cases need an explicit std::vector<Case>{...}
// around them, as a bare braced list cannot be an operand of +.
std::vector<Case> operator+(std::vector<Case> a, std::vector<Case> b) {
  for (Case& c : b) a.push_back(std::move(c));
  return a;
}

// Takes a plain function pointer, so the lambda passed in must capture nothing: it has to make its
// handles itself, when it runs. The answer wanted is code 22 unless another Want is given.
Case Also(std::string what, Answer (*call)(), Want want = kEinval) {
  return {std::move(what), want, call};
}

// A create from settings, where a null config stands for the defaults.
std::vector<Case> Configured(Call call) {
  std::vector<Case> cases = On(kConfig, call);
  // Drops the null case, which On puts first, because a null config is accepted here and would not
  // answer 22. The destroyed and wrong-type cases remain, so a create row with its "null out" case
  // has 3. Changing the order in On would make this erase the wrong one.
  cases.erase(cases.begin());
  return cases;
}

}  // namespace

Rows StreamRows() {
  using TP = streams_topic_partition_t;
  // Building this list makes strings, vectors and function objects and calls nothing from the
  // library. A new case must keep its handles inside the lambda: Partition() written outside one
  // would run in every process.
  return {
      {"streams_config_create",
       {Also("null out", [] { return ASK(streams_config_create(nullptr)); })}},
      {"streams_config_set",
       On(kConfig, [](void* c) { return ASK(streams_config_set(c, "buffer.memory", "1024")); }) +
           std::vector<Case>{
               Also("null name", [] { return ASK(streams_config_set(Config(), nullptr, "1")); }),
               Also("null value",
                    [] { return ASK(streams_config_set(Config(), "buffer.memory", nullptr)); }),
               Also("huge number",
                    [] {
                      // The number has more digits than the 20 of the largest unsigned 64-bit
                      // value, so it fits no integer type of that size. The call must refuse it,
                      // not wrap or cut it to something that fits.
                      return ASK(streams_config_set(Config(), "buffer.memory",
                                                    "99999999999999999999999999"));
                    })}},
      {"streams_config_destroy",
       On(kConfig, [](void* c) { return ASK(streams_config_destroy(c)); })},
      {"streams_config_print", On(kConfig, [](void* c) { return ASK(streams_config_print(c)); })},
      {"streams_topic_partition_create",
       {Also("null name",
             [] {
               TP tp = nullptr;
               return ASK(streams_topic_partition_create(nullptr, 0, &tp));
             }),
        Also("null out", [] { return ASK(streams_topic_partition_create(kTopic, 0, nullptr)); }),
        Also("partition below -1",
             [] {
               TP tp = nullptr;
               // INT32_MIN is -2147483648, as far below -1 as the type goes, so negating it or
               // subtracting from it would overflow.
               return ASK(streams_topic_partition_create(kTopic, INT32_MIN, &tp));
             })}},
      {"streams_topic_partition_destroy",
       On(kPartition, [](void* tp) { return ASK(streams_topic_partition_destroy(tp)); })},
      {"streams_topic_partition_get_topic_name",
       On(kPartition,
          [](void* tp) {
            const char* name = nullptr;
            return ASK(streams_topic_partition_get_topic_name(tp, &name));
          }) +
           std::vector<Case>{Also(
               "null out",
               [] { return ASK(streams_topic_partition_get_topic_name(Partition(), nullptr)); })}},
      {"streams_topic_partition_get_partition_id",
       On(kPartition,
          [](void* tp) {
            int id = 0;
            return ASK(streams_topic_partition_get_partition_id(tp, &id));
          }) +
           std::vector<Case>{Also("null out",
                                  [] {
                                    return ASK(streams_topic_partition_get_partition_id(Partition(),
                                                                                        nullptr));
                                  })}},

      {"streams_producer_create",
       Configured([](void* c) {
         streams_producer_t p = nullptr;
         return ASK(streams_producer_create(c, &p));
       }) + std::vector<Case>{Also("null out",
                                   [] { return ASK(streams_producer_create(nullptr, nullptr)); })}},
      {"streams_producer_destroy",
       On(kProducer, [](void* p) { return ASK(streams_producer_destroy(p)); })},
      {"streams_producer_send",
       On(kProducer,
          [](void* p) { return ASK(streams_producer_send(p, Record(), Sent, nullptr)); }) +
           On(kRecord,
              [](void* r) { return ASK(streams_producer_send(Producer(), r, Sent, nullptr)); })},
      {"streams_producer_flush",
       On(kProducer, [](void* p) { return ASK(streams_producer_flush(p)); })},
      {"streams_producer_get_num_partitions",
       On(kProducer,
          [](void* p) {
            int n = 0;
            return ASK(streams_producer_get_num_partitions(p, kTopic, &n));
          }) +
           std::vector<Case>{
               Also("null topic",
                    [] {
                      int n = 0;
                      return ASK(streams_producer_get_num_partitions(Producer(), nullptr, &n));
                    }),
               Also("null out",
                    [] {
                      return ASK(streams_producer_get_num_partitions(Producer(), kTopic, nullptr));
                    })}},
      {"streams_producer_record_create",
       On(kPartition,
          [](void* tp) {
            streams_producer_record_t r = nullptr;
            return ASK(streams_producer_record_create(tp, "k", 1, kValue, 5, &r));
          }) +
           std::vector<Case>{Also("null value",
                                  [] {
                                    streams_producer_record_t r = nullptr;
                                    return ASK(streams_producer_record_create(Partition(), "k", 1,
                                                                              nullptr, 5, &r));
                                  }),
                             Also("null key of a size",
                                  [] {
                                    streams_producer_record_t r = nullptr;
                                    // A null key that claims 4294967295 bytes. The pointer has to
                                    // be checked before the size is used to copy or reserve
                                    // anything.
                                    return ASK(streams_producer_record_create(
                                        Partition(), nullptr, UINT32_MAX, kValue, 5, &r));
                                  }),
                             Also("empty value",
                                  [] {
                                    streams_producer_record_t r = nullptr;
                                    // The pointer is good and only the size is 0, so a null check
                                    // alone does not catch this case.
                                    return ASK(streams_producer_record_create(Partition(), "k", 1,
                                                                              kValue, 0, &r));
                                  }),
                             Also("null out",
                                  [] {
                                    return ASK(streams_producer_record_create(Partition(), "k", 1,
                                                                              kValue, 5, nullptr));
                                  })}},
      {"streams_producer_record_get_key",
       On(kRecord,
          [](void* r) {
            const void* key = nullptr;
            uint32_t size = 0;
            return ASK(streams_producer_record_get_key(r, &key, &size));
          }) +
           std::vector<Case>{Also(
               "null outs",
               [] { return ASK(streams_producer_record_get_key(Record(), nullptr, nullptr)); })}},
      {"streams_producer_record_get_value",
       On(kRecord,
          [](void* r) {
            const void* value = nullptr;
            uint32_t size = 0;
            return ASK(streams_producer_record_get_value(r, &value, &size));
          }) +
           std::vector<Case>{Also(
               "null outs",
               [] { return ASK(streams_producer_record_get_value(Record(), nullptr, nullptr)); })}},
      {"streams_producer_record_get_topic_partition",
       On(kRecord,
          [](void* r) {
            TP tp = nullptr;
            return ASK(streams_producer_record_get_topic_partition(r, &tp));
          }) +
           std::vector<Case>{Also("null out",
                                  [] {
                                    return ASK(streams_producer_record_get_topic_partition(
                                        Record(), nullptr));
                                  })}},
      {"streams_producer_record_destroy",
       On(kRecord, [](void* r) { return ASK(streams_producer_record_destroy(r)); })},

      {"streams_consumer_create",
       Configured([](void* c) {
         streams_consumer_t made = nullptr;
         return ASK(streams_consumer_create(c, &made));
       }) + std::vector<Case>{Also("null out",
                                   [] { return ASK(streams_consumer_create(nullptr, nullptr)); })}},
      {"streams_consumer_destroy",
       On(kConsumer, [](void* c) { return ASK(streams_consumer_destroy(c)); })},
      {"streams_consumer_assign_partitions",
       On(kConsumer,
          [](void* c) {
            TP list[] = {Partition()};
            return ASK(streams_consumer_assign_partitions(c, list, 1));
          }) +
           std::vector<Case>{
               Also("null list",
                    [] { return ASK(streams_consumer_assign_partitions(Consumer(), nullptr, 1)); }),
               Also("destroyed partition",
                    [] {
                      // The bad handle is inside the array while the consumer and the list pointer
                      // are good, so the refusal has to come from looking at the elements.
                      TP list[] = {ClosedPartition()};
                      return ASK(streams_consumer_assign_partitions(Consumer(), list, 1));
                    }),
               Also("config as partition",
                    [] {
                      TP list[] = {Config()};
                      return ASK(streams_consumer_assign_partitions(Consumer(), list, 1));
                    }),
               Also("UINT32_MAX of a null list",
                    [] {
                      // A count of 4294967295 with 8-byte handles would mean about 32 GiB, so the
                      // call must refuse the null list before it reserves room for the count or
                      // walks it.
                      return ASK(
                          streams_consumer_assign_partitions(Consumer(), nullptr, UINT32_MAX));
                    })}},
      {"streams_consumer_subscribe_topics",
       On(kConsumer,
          [](void* c) {
            const char* topics[] = {kTopic};
            return ASK(streams_consumer_subscribe_topics(c, topics, 1, nullptr, nullptr, nullptr));
          }) +
           std::vector<Case>{Also("null list",
                                  [] {
                                    return ASK(streams_consumer_subscribe_topics(
                                        Consumer(), nullptr, 1, nullptr, nullptr, nullptr));
                                  }),
                             Also("null topic",
                                  [] {
                                    // The list itself is not null but its single entry is, so this
                                    // tests the check of the elements, which "null list" does not
                                    // reach.
                                    const char* topics[] = {nullptr};
                                    return ASK(streams_consumer_subscribe_topics(
                                        Consumer(), topics, 1, nullptr, nullptr, nullptr));
                                  })}},
      {"streams_consumer_subscribe_regex",
       On(kConsumer,
          [](void* c) {
            return ASK(streams_consumer_subscribe_regex(c, "/s:.*", nullptr, nullptr, nullptr));
          }) +
           std::vector<Case>{Also("null expression",
                                  [] {
                                    return ASK(streams_consumer_subscribe_regex(
                                        Consumer(), nullptr, nullptr, nullptr, nullptr));
                                  })}},
      {"streams_consumer_unsubscribe",
       On(kConsumer, [](void* c) { return ASK(streams_consumer_unsubscribe(c)); })},
      {"streams_consumer_get_assignment",
       On(kConsumer,
          [](void* c) {
            TP* list = nullptr;
            uint32_t count = 0;
            return ASK(streams_consumer_get_assignment(c, &list, &count));
          }) +
           std::vector<Case>{Also(
               "null outs",
               [] { return ASK(streams_consumer_get_assignment(Consumer(), nullptr, nullptr)); })}},
      {"streams_consumer_get_subscription",
       On(kConsumer,
          [](void* c) {
            char** topics = nullptr;
            uint32_t count = 0;
            return ASK(streams_consumer_get_subscription(c, &topics, &count));
          }) +
           std::vector<Case>{Also("null outs",
                                  [] {
                                    return ASK(streams_consumer_get_subscription(Consumer(),
                                                                                 nullptr, nullptr));
                                  })}},
      {"streams_consumer_commit_sync",
       On(kConsumer,
          [](void* c) {
            TP list[] = {Partition()};
            int64_t offsets[] = {1};
            return ASK(streams_consumer_commit_sync(c, list, offsets, 1));
          }) +
           std::vector<Case>{
               Also("null offsets",
                    [] {
                      // The list is valid and the count is 1, so the missing offsets are the only
                      // reason to refuse.
                      TP list[] = {Partition()};
                      return ASK(streams_consumer_commit_sync(Consumer(), list, nullptr, 1));
                    }),
               Also("destroyed partition",
                    [] {
                      TP list[] = {ClosedPartition()};
                      int64_t offsets[] = {1};
                      return ASK(streams_consumer_commit_sync(Consumer(), list, offsets, 1));
                    })}},
      {"streams_consumer_commit_async",
       On(kConsumer,
          [](void* c) {
            // Static, because an asynchronous call may return before the arrays are done with.
            // Local arrays would be gone once the lambda returns, and a late read would then be a
            // fault of the test itself.
            static TP list[] = {Partition()};
            static int64_t offsets[] = {1};
            return ASK(streams_consumer_commit_async(c, list, offsets, 1, Committed, nullptr));
          }) +
           std::vector<Case>{Also("null partitions",
                                  [] {
                                    static int64_t offsets[] = {1};
                                    return ASK(streams_consumer_commit_async(
                                        Consumer(), nullptr, offsets, 1, Committed, nullptr));
                                  })}},
      {"streams_consumer_commit_all_sync",
       On(kConsumer, [](void* c) { return ASK(streams_consumer_commit_all_sync(c)); })},
      {"streams_consumer_commit_all_async",
       On(kConsumer,
          [](void* c) { return ASK(streams_consumer_commit_all_async(c, Committed, nullptr)); })},
      {"streams_consumer_seek",
       On(kConsumer, [](void* c) { return ASK(streams_consumer_seek(c, Partition(), 0)); }) +
           On(kPartition, [](void* tp) { return ASK(streams_consumer_seek(Consumer(), tp, 0)); }) +
           std::vector<Case>{Also(
               "negative offset",
               [] { return ASK(streams_consumer_seek(Consumer(), Partition(), INT64_MIN)); })}},
      {"streams_consumer_seek_to_beginning",
       On(kConsumer,
          [](void* c) {
            TP list[] = {Partition()};
            return ASK(streams_consumer_seek_to_beginning(c, list, 1));
          }) +
           std::vector<Case>{Also(
               "null list",
               [] { return ASK(streams_consumer_seek_to_beginning(Consumer(), nullptr, 1)); })}},
      {"streams_consumer_seek_to_end",
       On(kConsumer,
          [](void* c) {
            TP list[] = {Partition()};
            return ASK(streams_consumer_seek_to_end(c, list, 1));
          }) +
           std::vector<Case>{
               Also("null list",
                    [] { return ASK(streams_consumer_seek_to_end(Consumer(), nullptr, 1)); })}},
      {"streams_consumer_committed",
       On(kConsumer,
          [](void* c) {
            int64_t offset = 0;
            return ASK(streams_consumer_committed(c, Partition(), &offset));
          }) +
           On(kPartition,
              [](void* tp) {
                int64_t offset = 0;
                return ASK(streams_consumer_committed(Consumer(), tp, &offset));
              }) +
           std::vector<Case>{Also(
               "null out",
               [] { return ASK(streams_consumer_committed(Consumer(), Partition(), nullptr)); })}},
      {"streams_consumer_position",
       On(kConsumer,
          [](void* c) {
            int64_t offset = 0;
            return ASK(streams_consumer_position(c, Partition(), &offset));
          }) +
           On(kPartition,
              [](void* tp) {
                int64_t offset = 0;
                return ASK(streams_consumer_position(Consumer(), tp, &offset));
              }) +
           std::vector<Case>{Also(
               "null out",
               [] { return ASK(streams_consumer_position(Consumer(), Partition(), nullptr)); })}},
      {"streams_consumer_poll",
       On(kConsumer,
          [](void* c) {
            streams_consumer_record_t* records = nullptr;
            uint32_t count = 0;
            // Asks for a poll of 1 where Polled uses 1000: the case looks for a refusal and has no
            // need to wait for a message.
            return ASK(streams_consumer_poll(c, 1, &records, &count));
          }) +
           std::vector<Case>{
               Also("null outs",
                    [] { return ASK(streams_consumer_poll(Consumer(), 1, nullptr, nullptr)); })}},
      {"streams_consumer_get_num_partitions",
       On(kConsumer,
          [](void* c) {
            uint32_t n = 0;
            return ASK(streams_consumer_get_num_partitions(c, kTopic, &n));
          }) +
           std::vector<Case>{Also("null topic",
                                  [] {
                                    uint32_t n = 0;
                                    return ASK(streams_consumer_get_num_partitions(Consumer(),
                                                                                   nullptr, &n));
                                  })}},
      {"streams_consumer_list_topics",
       On(kConsumer,
          [](void* c) {
            char** names = nullptr;
            int32_t* counts = nullptr;
            uint32_t n = 0;
            return ASK(streams_consumer_list_topics(c, "/s", &names, &counts, &n));
          }) +
           std::vector<Case>{Also("null outs",
                                  [] {
                                    return ASK(streams_consumer_list_topics(
                                        Consumer(), "/s", nullptr, nullptr, nullptr));
                                  })}},
      {"streams_consumer_pause",
       On(kConsumer,
          [](void* c) {
            TP list[] = {Partition()};
            return ASK(streams_consumer_pause(c, list, 1));
          }) +
           std::vector<Case>{Also(
               "null list", [] { return ASK(streams_consumer_pause(Consumer(), nullptr, 1)); })}},
      {"streams_consumer_resume",
       On(kConsumer,
          [](void* c) {
            TP list[] = {Partition()};
            return ASK(streams_consumer_resume(c, list, 1));
          }) +
           std::vector<Case>{Also(
               "null list", [] { return ASK(streams_consumer_resume(Consumer(), nullptr, 1)); })}},
      {"streams_consumer_wakeup",
       On(kConsumer, [](void* c) { return ASK(streams_consumer_wakeup(c)); })},

      {"streams_consumer_record_get_topic_partition",
       On(kPolled,
          [](void* r) {
            TP tp = nullptr;
            return ASK(streams_consumer_record_get_topic_partition(r, &tp));
          }) +
           std::vector<Case>{Also("null out",
                                  [] {
                                    // Polled() runs inside the ASK expression, after errno is
                                    // cleared, so the errno in the Answer may stem from the
                                    // set-up. The wanted code is the returned value.
                                    return ASK(streams_consumer_record_get_topic_partition(
                                        Polled(), nullptr));
                                  })}},
      {"streams_consumer_record_get_message_count",
       On(kPolled,
          [](void* r) {
            uint32_t n = 0;
            return ASK(streams_consumer_record_get_message_count(r, &n));
          }) +
           std::vector<Case>{Also(
               "null out",
               [] { return ASK(streams_consumer_record_get_message_count(Polled(), nullptr)); })}},
      {"streams_consumer_record_destroy",
       On(kPolled, [](void* r) { return ASK(streams_consumer_record_destroy(r)); })},
      {"streams_msg_get_key", On(kPolled,
                                 [](void* r) {
                                   void* key = nullptr;
                                   uint32_t size = 0;
                                   return ASK(streams_msg_get_key(r, 0, &key, &size));
                                 }) +
                                  std::vector<Case>{Also("UINT32_MAX index",
                                                         [] {
                                                           void* key = nullptr;
                                                           uint32_t size = 0;
                                                           // The record holds one message, so 0 is the valid
                                                           // index. UINT32_MAX also tests the arithmetic of the
                                                           // bounds check: in 32 bits, 4294967295 + 1 wraps to
                                                           // 0, and a check written as index + 1 <= count would
                                                           // let it through.
                                                           return ASK(streams_msg_get_key(
                                                               Polled(), UINT32_MAX, &key, &size));
                                                         })}},
      {"streams_msg_get_value",
       On(kPolled,
          [](void* r) {
            void* value = nullptr;
            uint32_t size = 0;
            return ASK(streams_msg_get_value(r, 0, &value, &size));
          }) +
           std::vector<Case>{Also("UINT32_MAX index",
                                  [] {
                                    void* value = nullptr;
                                    uint32_t size = 0;
                                    return ASK(
                                        streams_msg_get_value(Polled(), UINT32_MAX, &value, &size));
                                  })}},
      {"streams_msg_get_offset", On(kPolled,
                                    [](void* r) {
                                      int64_t offset = 0;
                                      return ASK(streams_msg_get_offset(r, 0, &offset));
                                    }) +
                                     std::vector<Case>{Also("UINT32_MAX index",
                                                            [] {
                                                              int64_t offset = 0;
                                                              return ASK(streams_msg_get_offset(
                                                                  Polled(), UINT32_MAX, &offset));
                                                            })}},
      {"streams_msg_get_timestamp",
       On(kPolled,
          [](void* r) {
            int64_t ts = 0;
            return ASK(streams_msg_get_timestamp(r, 0, &ts));
          }) +
           std::vector<Case>{Also(
               "null out", [] { return ASK(streams_msg_get_timestamp(Polled(), 0, nullptr)); })}},
      {"streams_msg_get_producer",
       On(kPolled,
          [](void* r) {
            char* producer = nullptr;
            return ASK(streams_msg_get_producer(r, 0, &producer));
          }) +
           std::vector<Case>{Also("UINT32_MAX index",
                                  [] {
                                    char* producer = nullptr;
                                    // The record is live and the out pointer is good, so the
                                    // refusal must come from the index, before it is used to reach
                                    // a message.
                                    return ASK(
                                        streams_msg_get_producer(Polled(), UINT32_MAX, &producer));
                                  })}},
  };
}

}  // namespace vesk::fs::test::misuse
