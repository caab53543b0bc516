// What producing costs: records sent through the C producer from 4 threads and from 1, each
// against the same message rows encoded beforehand and put through the row API from as many
// threads; 4 sending threads against 1, since callers that share a producer must not slow each
// other down; a JVM's producer against the C one; and the C producer's peak memory while it
// sends much, against a quarter of that.

#include <vesk_streams.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/posix/encoded_rows.h"
#include "base/arena.h"
#include "base/byte_reader.h"
#include "base/check.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "data/inode_plus.h"
#include "dbserver.pb.h"
#include "rowformat/document.h"
#include "rowformat/family_split.h"
#include "stream/producer.h"
#include "support/child_process.h"
#include "support/compare.h"
#include "support/producer_records.h"
#include "support/row_bytes.h"
#include "support/standin_client.h"

namespace vesk::fs::bench {
namespace {

constexpr int kThreads = 4;
constexpr int kRecords = 1 << 18;  // A round's.
constexpr int kRecordsInRow = 64;
// The stand-in keeps every row in memory, and the machine is shared: the memory figure sends
// 1 GiB and a quarter of it, not 4 GiB and 1 GiB.
constexpr uint64_t kLargeBytes = 1ull << 30;
constexpr double kMemoryGoal = 1.1;
constexpr double kMemoryLimit = 96 << 20;

ByteSpan Bytes(const std::string& text) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The message rows that the producer would write for the records of one partition: 64 records
// each, under the partition's end key, which the server replaces by the row's sequence.
struct EncodedRows {
  struct Row {
    int partition = 0;
    CompressedRow crow;
    std::string bytes;
    iovec iov{};
  };

  EncodedRows(const std::string& topicName, int count) {
    std::vector<std::vector<int>> byPartition(kPartitions);
    for (int i = 0; i < count; ++i) {
      byPartition[TovrinProducer::PartitionHash(Key(i)) % kPartitions].push_back(i);
    }
    for (int partition = 0; partition < kPartitions; ++partition) {
      char end[64];
      std::snprintf(end, sizeof(end), "%03xt%s:%08x7fffffffffffffff", partition, topicName.c_str(),
                    1);
      const std::string key = std::string("\x03p") + end;
      const std::vector<int>& records = byPartition[partition];
      for (size_t first = 0; first < records.size(); first += kRecordsInRow) {
        const size_t last = std::min(records.size(), first + kRecordsInRow);
        rows.push_back(std::make_unique<Row>());
        rows.back()->partition = partition;
        Encode(key, std::span(records).subspan(first, last - first), rows.back().get());
      }
    }
  }

  static void Encode(const std::string& key, std::span<const int> records, Row* row) {
    Arena arena;
    Document* document = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
    std::vector<JsonValue*> messages;
    std::vector<std::string> keys;
    for (const int i : records) keys.push_back(Key(i));
    for (const std::string& recordKey : keys) {
      Document* message = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
      message->set("k", Bytes(recordKey));
      message->set("v", Bytes(Value()));
      messages.push_back(message->asDocValue());
    }
    document->setArray("m", messages);
    document->set("c", static_cast<int8_t>(records.size()));
    document->set("p", StringRef("bench"));
    FamilyPaths paths(8, IntHash, eqint);
    paths.Insert(1, "");
    const uint32_t ids[] = {1};
    const auto shares = getPerFamilySerBuffers(&arena, document, paths, ids);
    VESK_CHECK(shares && !shares->empty() && !shares->front().serBuf.empty());
    const StringRef family = shares->front().serBuf;
    row->bytes = key + std::string(family);
    row->crow.set_compressedkeylength(key.size());
    row->crow.set_payloadlength(row->bytes.size());
    row->crow.set_crc(test::CheckWord(row->bytes));
    FamilyValueIndex* index = row->crow.add_families();
    index->set_id(1);
    index->set_length(family.size());
    row->iov = {row->bytes.data(), row->bytes.size()};
  }

  std::vector<std::unique_ptr<Row>> rows;
};

class Bench {
 public:
  Bench() : cluster_({.secure = false, .recordRequests = false}) {
    client_ = ConnectTo(cluster_);
    producer_ = NewProducer();
  }
  ~Bench() { streams_producer_destroy(producer_); }

  // Each round sends into a stream of its own, which goes afterwards, so that the stand-in does
  // not keep the rows of all rounds.
  Measurement Producer(int threads) {
    return [this, threads] {
      const std::string stream = NewStream();
      MakeTopic(producer_, stream + ":t");
      Records records(stream + ":t", kRecords);
      Acks acks;
      const double seconds = SecondsToSend(producer_, kRecords, threads, [&](int i) {
        return streams_producer_send(producer_, records.records[i], Acks::Count, &acks);
      });
      VESK_CHECK(acks.Total() == kRecords);
      cluster_.Remove(stream);
      return kRecords / seconds;
    };
  }

  // The same rows, encoded beforehand, through the put buffers of the row API.
  Measurement EncodedPuts(int threads) {
    return [this, threads] {
      const std::string stream = NewStream();
      MakeTopic(producer_, stream + ":t");
      EncodedRows encoded("t", kRecords);
      int err = 0;
      InodePlus* table = OpenTable(client_.get(), stream.c_str(), &err);
      VESK_CHECK(table != nullptr);
      // Each thread puts the rows of its own partitions: the put buffers of one partition flush
      // in the order they were made, which writers of the same partition wait for.
      std::vector<std::vector<MultiPutOne>> puts(threads);
      for (const auto& row : encoded.rows) {
        puts[row->partition % threads].push_back({&row->crow, &row->iov, 1, Written, &written_});
      }
      written_ = 0;
      const double seconds = Seconds([&] {
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
          senders.emplace_back([&, t] {
            const uint64_t streamId = t + 1;
            VESK_CHECK(PutMultiRows(client_.get(), table, streamId, puts[t].data(),
                                    static_cast<int>(puts[t].size()), false) == 0);
            VESK_CHECK(Flush(client_.get(), table, streamId) == 0);
          });
        }
        for (std::thread& sender : senders) sender.join();
      });
      VESK_CHECK(written_ == static_cast<int>(encoded.rows.size()));
      delete table;
      cluster_.Remove(stream);
      return kRecords / seconds;
    };
  }

  // The same records through a JVM's producer.
  Measurement Java(test::ChildProcess* jvm) {
    return [this, jvm] {
      const std::string stream = NewStream();
      MakeTopic(producer_, stream + ":t");
      jvm->WriteLine(stream + ":t");
      const double rate = std::stod(jvm->ReadLine().value());
      cluster_.Remove(stream);
      return rate;
    };
  }

  test::Cluster& cluster() { return cluster_; }

 private:
  static void Written(void* arg, int err) {
    VESK_CHECK(err == 0);
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  }

  std::string NewStream() {
    const std::string path = "/s" + std::to_string(streams_++);
    cluster_.MakeStream(path, /*autoCreate=*/true, kPartitions);
    return path;
  }

  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
  streams_producer_t producer_ = nullptr;
  std::atomic<int> written_ = 0;
  int streams_ = 0;
};

// In a process of its own: sends `bytes` of records to the topic from 4 threads, each reusing
// its records once their callbacks have come, as a long-running program would. Prints its peak
// resident size.
void SendAndWeigh(const std::string& topic, uint64_t bytes) {
  // Each thread's records in flight at most: 7.6 MiB of records in all, a quarter of the pool.
  // Their objects are the program's memory, which a larger count makes the bigger part.
  constexpr int kSlots = 1 << 14;
  streams_producer_t producer = NewProducer();
  const uint64_t count = bytes / (kKeyBytes + kValueBytes);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      streams_topic_partition_t tp = nullptr;
      VESK_CHECK(streams_topic_partition_create(topic.c_str(), -1, &tp) == 0);
      struct Slot {
        std::string key;
        streams_producer_record_t record = nullptr;
        std::atomic<bool> busy = false;
      };
      std::vector<Slot> slots(kSlots);
      for (int s = 0; s < kSlots; ++s) {
        slots[s].key = Key(t * kSlots + s);
        VESK_CHECK(streams_producer_record_create(tp, slots[s].key.data(), kKeyBytes,
                                                  Value().data(), kValueBytes,
                                                  &slots[s].record) == 0);
      }
      const auto freed = [](int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
        VESK_CHECK(err == 0);
        static_cast<std::atomic<bool>*>(ctx)->store(false, std::memory_order_release);
      };
      for (uint64_t i = t, n = 0; i < count; i += kThreads, ++n) {
        Slot& slot = slots[n % kSlots];
        while (slot.busy.load(std::memory_order_acquire)) std::this_thread::yield();
        slot.busy.store(true, std::memory_order_relaxed);
        VESK_CHECK(streams_producer_send(producer, slot.record, freed, &slot.busy) == 0);
      }
      VESK_CHECK(streams_producer_flush(producer) == 0);
      for (Slot& slot : slots) streams_producer_record_destroy(slot.record);
      streams_topic_partition_destroy(tp);
    });
  }
  for (std::thread& sender : senders) sender.join();
  streams_producer_destroy(producer);
  // Its own peak: what getrusage() gives counts the benchmark's memory too, which this child had
  // resident from its fork until its exec().
  std::printf("%.0f\n", PeakResidentMiB() * (1 << 20));
}

void Measure() {
  Bench bench;
  test::ChildProcess jvm(
      {JAVA_COMMAND, "ProducerRecords", std::to_string(kRecords), std::to_string(kThreads)});
  Compare({"C producer / the same rows encoded beforehand through the row API, 4 threads",
           "records", 0.9, 3},
          bench.Producer(kThreads), bench.EncodedPuts(kThreads));
  Compare({"C producer from 4 threads / from 1 thread, records hashed by key over 8 partitions",
           "records", 1.5, 3},
          bench.Producer(kThreads), bench.Producer(1));
  Compare({"C producer / the same rows encoded beforehand through the row API, 1 thread", "records",
           0.9, 3},
          bench.Producer(1), bench.EncodedPuts(1));
  Compare({"Java producer / C producer, the same records", "records", 0.8, 3}, bench.Java(&jvm),
          bench.Producer(kThreads));
  jvm.CloseInput();
  VESK_CHECK(jvm.Wait() == 0);

  double peaks[2] = {};
  for (int i = 0; i < 2; ++i) {
    const uint64_t bytes = i == 0 ? kLargeBytes / 4 : kLargeBytes;
    const std::string stream = "/peak" + std::to_string(i);
    bench.cluster().MakeStream(stream, /*autoCreate=*/true, kPartitions);
    test::ChildProcess child({"/proc/self/exe", "weigh", stream + ":t", std::to_string(bytes)});
    peaks[i] = std::stod(child.ReadLine().value());
    VESK_CHECK(child.Wait() == 0);
    bench.cluster().Remove(stream);
  }
  const double ratio = peaks[1] / peaks[0];
  const bool met = ratio <= kMemoryGoal && peaks[1] < kMemoryLimit;
  std::printf(
      "| Peak resident memory of the C producer, %llu MiB / %llu MiB, 32 MiB pool | %.0f MiB | "
      "%.0f MiB | %.2f | <= %.2f and < %.0f MiB | %s |\n",
      static_cast<unsigned long long>(kLargeBytes >> 20),
      static_cast<unsigned long long>(kLargeBytes >> 22), peaks[1] / (1 << 20),
      peaks[0] / (1 << 20), ratio, kMemoryGoal, kMemoryLimit / (1 << 20), met ? "met" : "missed");
}

// For a profiler: `rounds` rounds of the producer from `threads` threads, or of the encoded rows,
// each on a line of its own: the rate, and the CPU seconds of this process (not the stand-in's)
// that the round took, making its records included.
void Profile(bool encoded, int threads, int rounds) {
  Bench bench;
  const Measurement measurement = encoded ? bench.EncodedPuts(threads) : bench.Producer(threads);
  PrintRounds(measurement, rounds);
}

}  // namespace
}  // namespace vesk::fs::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "weigh") == 0) {
    vesk::fs::bench::SendAndWeigh(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (argc == 4 &&
      (std::strcmp(argv[1], "producer") == 0 || std::strcmp(argv[1], "encoded") == 0)) {
    vesk::fs::bench::Profile(std::strcmp(argv[1], "encoded") == 0, std::atoi(argv[2]),
                             std::atoi(argv[3]));
    return 0;
  }
  vesk::fs::bench::Measure();
}
