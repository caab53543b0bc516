// What consuming costs: preloaded message rows read through the C consumer, against a scanner
// that reads and decodes the same rows; a JVM's consumer against the C one; the fetch requests of
// an idle consumer of 1,000 parked partitions against those of one; and the consumer's peak
// memory while it reads much, against a quarter of that.

#include <sys/resource.h>
#include <vesk_streams.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/posix/encoded_rows.h"
#include "base/arena.h"
#include "base/check.h"
#include "base/program_id.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "data/inode_plus.h"
#include "rowformat/doc_value.h"
#include "stream/message_fetcher.h"
#include "support/child_process.h"
#include "support/compare.h"
#include "support/standin_client.h"
#include "table/scanner.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::bench {
namespace {

constexpr int kPartitions = 8;
constexpr size_t kValueBytes = 100;
constexpr int kRecords = 1000000;
constexpr int kRecordsInRow = 64;
constexpr int kParked = 1000;
constexpr auto kIdleWindow = std::chrono::seconds(5);
constexpr double kIdleGoal = 1.1;
// The stand-in keeps every row in memory, and the machine is shared: the memory figure reads
// 256 MiB and a quarter of it, not 4 GiB and 1 GiB.
constexpr uint64_t kLargeBytes = 256ull << 20;
constexpr double kMemoryGoal = 1.1;
constexpr double kMemoryLimit = 64 << 20;

const std::string& Value() {
  static const std::string value(kValueBytes, 'v');
  return value;
}

void CountDone(int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
  VESK_CHECK(err == 0);
  static_cast<std::atomic<int64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
}

// Writes `count` records round the partitions of `topic`, 64 a row, and waits for them.
void Preload(const std::string& topic, int64_t count) {
  streams_config_t config = nullptr;
  VESK_CHECK(streams_config_create(&config) == 0);
  VESK_CHECK(streams_config_set(config, "client.id", "bench") == 0);
  streams_producer_t producer = nullptr;
  VESK_CHECK(streams_producer_create(config, &producer) == 0);
  streams_config_destroy(config);
  std::vector<streams_topic_partition_t> tps(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    VESK_CHECK(streams_topic_partition_create(topic.c_str(), p, &tps[p]) == 0);
  }
  // Records are reused once their callbacks have come.
  constexpr int kSlots = 1 << 14;
  std::vector<streams_producer_record_t> slots(kSlots);
  std::atomic<int64_t> done = 0;
  for (int s = 0; s < kSlots; ++s) {
    VESK_CHECK(streams_producer_record_create(tps[(s / kRecordsInRow) % kPartitions], nullptr, 0,
                                              Value().data(), kValueBytes, &slots[s]) == 0);
  }
  for (int64_t i = 0; i < count; i += kSlots) {
    const int64_t n = std::min<int64_t>(kSlots, count - i);
    done = 0;
    for (int64_t s = 0; s < n; ++s) {
      VESK_CHECK(streams_producer_send(producer, slots[s], CountDone, &done) == 0);
    }
    VESK_CHECK(streams_producer_flush(producer) == 0);
    VESK_CHECK(done == n);
  }
  for (streams_producer_record_t record : slots) streams_producer_record_destroy(record);
  for (streams_topic_partition_t tp : tps) streams_topic_partition_destroy(tp);
  VESK_CHECK(streams_producer_destroy(producer) == 0);
}

streams_consumer_t NewConsumer(const char* bufferMemory = nullptr) {
  streams_config_t config = nullptr;
  VESK_CHECK(streams_config_create(&config) == 0);
  VESK_CHECK(streams_config_set(config, "auto.offset.reset", "earliest") == 0);
  VESK_CHECK(streams_config_set(config, "streams.zerooffset.record.on.eof", "false") == 0);
  VESK_CHECK(streams_config_set(config, "enable.auto.commit", "false") == 0);
  if (bufferMemory != nullptr) {
    VESK_CHECK(streams_config_set(config, "buffer.memory", bufferMemory) == 0);
  }
  streams_consumer_t consumer = nullptr;
  VESK_CHECK(streams_consumer_create(config, &consumer) == 0);
  streams_config_destroy(config);
  return consumer;
}

// A consumer subscribed to the topic.
streams_consumer_t Subscribed(const std::string& topic, const char* bufferMemory = nullptr) {
  streams_consumer_t consumer = NewConsumer(bufferMemory);
  const char* topics[] = {topic.c_str()};
  VESK_CHECK(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr) ==
             0);
  return consumer;
}

// Polls until `count` messages have come, reading each value when asked to.
void PollMessages(streams_consumer_t consumer, int64_t count, bool readValues) {
  int64_t got = 0;
  uint64_t sum = 0;
  while (got < count) {
    streams_consumer_record_t* records = nullptr;
    uint32_t n = 0;
    VESK_CHECK(streams_consumer_poll(consumer, 1000, &records, &n) == 0);
    for (uint32_t r = 0; r < n; ++r) {
      uint32_t messages = 0;
      VESK_CHECK(streams_consumer_record_get_message_count(records[r], &messages) == 0);
      for (uint32_t m = 0; readValues && m < messages; ++m) {
        void* value = nullptr;
        uint32_t size = 0;
        VESK_CHECK(streams_msg_get_value(records[r], m, &value, &size) == 0);
        sum += static_cast<const uint8_t*>(value)[size - 1];
      }
      got += messages;
      streams_consumer_record_destroy(records[r]);
    }
  }
  DoNotOptimize(sum);
  VESK_CHECK(got == count);
}

// Subscribes to the topic and polls until `count` messages have come, reading each value.
void Consume(const std::string& topic, int64_t count, const char* bufferMemory = nullptr) {
  streams_consumer_t consumer = Subscribed(topic, bufferMemory);
  PollMessages(consumer, count, /*readValues=*/true);
  VESK_CHECK(streams_consumer_destroy(consumer) == 0);
}

class Bench {
 public:
  Bench() : cluster_({.secure = false, .recordRequests = false}) {
    client_ = ConnectTo(cluster_);
    cluster_.MakeStream("/s", /*autoCreate=*/true, kPartitions);
    Preload("/s:t", kRecords);
  }

  Measurement Consumer() {
    return [] {
      const double seconds = Seconds([] { Consume("/s:t", kRecords); });
      return kRecords / seconds;
    };
  }

  // A scanner over the same message rows, decoding each as the consumer's fetcher does.
  Measurement DecodingScanner() {
    return [this] {
      int err = 0;
      std::unique_ptr<InodePlus> table(OpenTable(client_.get(), "/s", &err));
      VESK_CHECK(table != nullptr);
      int64_t messages = 0;
      const double seconds = Seconds([&] {
        Scanner scanner;
        const std::string first("\x03p");
        const std::string last("\x03q");
        const StringRef start(first);
        const StringRef stop(last);
        VESK_CHECK(scanner.Init(client_.get(), table->inode(), &start, &stop, RowConstraint(),
                                /*shouldFlush=*/false, /*shouldDecompress=*/true) == 0);
        ScannedRow rows[256];
        Arena arena;
        uint64_t sum = 0;
        for (int got = 1; got > 0;) {
          VESK_CHECK(scanner.Next(256, rows, &got) == 0);
          for (int i = 0; i < got; ++i) {
            VESK_CHECK(MessageFetcher::DecodeScannedRow(table->inode(), &arena, &rows[i]) == 0);
            for (int32_t m = 0; m < rows[i].numMsgs; ++m) {
              sum += static_cast<uint8_t>(
                  rows[i].valueBinaryValues[m].data[rows[i].valueBinaryValues[m].len - 1]);
            }
            messages += rows[i].numMsgs;
          }
        }
        DoNotOptimize(sum);
        VESK_CHECK(scanner.Close() == 0);
      });
      VESK_CHECK(messages == kRecords);
      return kRecords / seconds;
    };
  }

  // The same rows through a JVM's consumer.
  Measurement Java(test::ChildProcess* jvm) {
    return [jvm] {
      jvm->WriteLine("/s:t");
      return std::stod(jvm->ReadLine().value());
    };
  }

  test::Cluster& cluster() { return cluster_; }

 private:
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
};

// Fetch requests a minute of a consumer whose partitions have all been read: they are parked at
// the server and cost nothing but the one long poll of their fetcher.
double IdleFetchesAMinute(int partitions) {
  test::Cluster cluster({.secure = false});
  cluster.MakeStream("/idle", /*autoCreate=*/true, partitions);
  // A few partitions get rows, which the consumer reads; the others stay empty.
  Preload("/idle:t", partitions);
  streams_consumer_t consumer = Subscribed("/idle:t");
  PollMessages(consumer, partitions, /*readValues=*/false);
  // The partitions park as their fetches find nothing more; the window starts after that.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const test::Procedure fetch = {ProgramId::TovrinServer, MessageFetchProc};
  auto count = [&] {
    size_t requests = 0;
    for (const auto& server : cluster.fileServers()) requests += server.Requests(fetch).size();
    return requests;
  };
  const size_t before = count();
  std::this_thread::sleep_for(kIdleWindow);
  const size_t during = count() - before;
  VESK_CHECK(streams_consumer_destroy(consumer) == 0);
  return static_cast<double>(during) * 60 / std::chrono::duration<double>(kIdleWindow).count();
}

// In a process of its own: reads `bytes` of records of the topic with an 8 MiB fetch budget and
// prints the peak resident size.
void ReadAndWeigh(const std::string& topic, uint64_t bytes) {
  Consume(topic, static_cast<int64_t>(bytes / kValueBytes), "8388608");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.0f\n", static_cast<double>(usage.ru_maxrss) * 1024);
}

void Measure() {
  {
    Bench bench;
    Compare({"C consumer / a scanner decoding the same message rows, 1,000,000 records", "records",
             0.5, 3},
            bench.Consumer(), bench.DecodingScanner());
    test::ChildProcess jvm({JAVA_COMMAND, "ConsumerRecords", std::to_string(kRecords)});
    Compare({"Java consumer / C consumer, the same rows", "records", 0.8, 3}, bench.Java(&jvm),
            bench.Consumer());
    jvm.CloseInput();
    VESK_CHECK(jvm.Wait() == 0);

    double peaks[2] = {};
    for (int i = 0; i < 2; ++i) {
      const uint64_t bytes = i == 0 ? kLargeBytes / 4 : kLargeBytes;
      const std::string stream = "/peak" + std::to_string(i);
      bench.cluster().MakeStream(stream, /*autoCreate=*/true, kPartitions);
      Preload(stream + ":t", static_cast<int64_t>(bytes / kValueBytes));
      test::ChildProcess child({"/proc/self/exe", "weigh", stream + ":t", std::to_string(bytes)});
      peaks[i] = std::stod(child.ReadLine().value());
      VESK_CHECK(child.Wait() == 0);
      bench.cluster().Remove(stream);
    }
    const double ratio = peaks[1] / peaks[0];
    const bool met = ratio <= kMemoryGoal && peaks[1] < kMemoryLimit;
    std::printf(
        "| Peak resident memory of the C consumer, %llu MiB / %llu MiB, 8 MiB buffer memory | "
        "%.0f MiB | %.0f MiB | %.2f | <= %.2f and < %.0f MiB | %s |\n",
        static_cast<unsigned long long>(kLargeBytes >> 20),
        static_cast<unsigned long long>(kLargeBytes >> 22), peaks[1] / (1 << 20),
        peaks[0] / (1 << 20), ratio, kMemoryGoal, kMemoryLimit / (1 << 20), met ? "met" : "missed");
  }
  // Fewer is better, so the row is printed here rather than as a rate.
  const double parked = IdleFetchesAMinute(kParked);
  const double one = IdleFetchesAMinute(1);
  const double ratio = parked / std::max(one, 1.0);
  std::printf(
      "| Fetch requests a minute of an idle consumer, %d parked partitions / 1 | %.0f | %.0f | "
      "%.2f | <= %.2f | %s |\n",
      kParked, parked, one, ratio, kIdleGoal, ratio <= kIdleGoal ? "met" : "missed");
}

}  // namespace
}  // namespace vesk::fs::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "weigh") == 0) {
    vesk::fs::bench::ReadAndWeigh(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  vesk::fs::bench::Measure();
}
