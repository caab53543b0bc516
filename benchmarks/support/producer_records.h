// The C producer's records as the producer benchmarks send them: 16-byte keys and 100-byte values,
// hashed by key over a stream's 8 partitions, each acknowledgement counted by its partition.
// Through the public header alone, so that a program that uses no more runs on any build of the
// library (scripts/bench --against). Header-only, as the support library links no layer.
#pragma once

#include <vesk_streams.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/compare.h"

namespace vesk::fs::bench {

constexpr int kPartitions = 8;
constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 100;

// Aborts, naming `what`, unless it is true: the library is called through its header alone here,
// without the library's own assertions.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "Benchmark failed: %s\n", what);
  std::abort();
}

inline std::string Key(int i) {
  char key[kKeyBytes + 1];
  std::snprintf(key, sizeof(key), "k%015d", i);
  return key;
}

inline const std::string& Value() {
  static const std::string value(kValueBytes, 'v');
  return value;
}

inline streams_producer_t NewProducer() {
  streams_producer_t producer = nullptr;
  Require(streams_producer_create(nullptr, &producer) == 0, "streams_producer_create");
  return producer;
}

// Makes the topic, with the stream's 8 partitions.
inline void MakeTopic(streams_producer_t producer, const std::string& topic) {
  int partitions = 0;
  Require(streams_producer_get_num_partitions(producer, topic.c_str(), &partitions) == 0 &&
              partitions == kPartitions,
          "the topic's partitions");
}

// The acknowledgements of a round, counted by partition. A partition's records are called back one
// job at a time, while the jobs of different partitions call back on different threads at once: a
// single count would pass its cache line between those threads at every record.
class Acks {
 public:
  static void Count(int32_t err, streams_producer_record_t, int partition, int64_t, void* ctx) {
    Require(err == 0 && partition >= 0 && partition < kPartitions, "a record's acknowledgement");
    static_cast<Acks*>(ctx)->partitions_[partition].count.fetch_add(1, std::memory_order_relaxed);
  }

  // As Count, and destroys the record, as a program does that makes one for each message.
  static void CountAndDestroy(int32_t err, streams_producer_record_t record, int partition,
                              int64_t offset, void* ctx) {
    Count(err, record, partition, offset, ctx);
    Require(streams_producer_record_destroy(record) == 0, "streams_producer_record_destroy");
  }

  int Total() const {
    int total = 0;
    for (const Line& line : partitions_) total += line.count.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(64) Line {
    std::atomic<int> count = 0;
  };
  Line partitions_[kPartitions];
};

// The records of a round, made before it is timed, as a program would keep its own.
struct Records {
  Records(const std::string& topic, int count) : keys(count) {
    Require(streams_topic_partition_create(topic.c_str(), -1, &tp) == 0,
            "streams_topic_partition_create");
    records.resize(count);
    for (int i = 0; i < count; ++i) {
      keys[i] = Key(i);
      Require(streams_producer_record_create(tp, keys[i].data(), kKeyBytes, Value().data(),
                                             kValueBytes, &records[i]) == 0,
              "streams_producer_record_create");
    }
  }
  ~Records() {
    for (streams_producer_record_t record : records) streams_producer_record_destroy(record);
    streams_topic_partition_destroy(tp);
  }

  streams_topic_partition_t tp = nullptr;
  std::vector<std::string> keys;
  std::vector<streams_producer_record_t> records;
};

// The seconds that `threads` threads take to send records 0 to `count` - 1, each thread every
// `threads`-th of them by `send(i)`, and then to flush: each flushes when it has sent its share.
template <typename Send>
double SecondsToSend(streams_producer_t producer, int count, int threads, const Send& send) {
  return Seconds([&] {
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < count; i += threads) {
          Require(send(i) == 0, "streams_producer_send");
        }
        Require(streams_producer_flush(producer) == 0, "streams_producer_flush");
      });
    }
    for (std::thread& sender : senders) sender.join();
  });
}

}  // namespace vesk::fs::bench
