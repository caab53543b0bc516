// The asynchronous C table interface against the common layer it calls: buffered puts sent from
// four threads and flushed, and a scan of 20,000 rows in batches of 100, over the stand-in cluster.
// And puts from three writers over 1,500 rows, many times the pool's bound of them, against the
// same writers over unique keys.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "location/settings.h"
#include "support/c_scan.h"
#include "support/compare.h"
#include "support/standin_client.h"
#include "table/api_common.h"
#include "table/c_row_mutations.h"
#include "vesk_hb.h"

namespace vesk::fs::bench {
namespace {

constexpr int kThreads = 4;
constexpr int kPutsPerThread = 1000;
constexpr int kScanRows = 20'000;
constexpr int kBatch = 100;  // The most rows of one hb_scanner_next batch.
constexpr char kPutTable[] = "/p";
// Writers of repeated rows against writers of unique keys.
constexpr int kRowWriters = 3;
constexpr int kRowPutsPerWriter = 50'000;
constexpr int kRepeatedRows = 1'500;
constexpr char kScanTable[] = "/s";

std::string KeyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof(key), "row%06d", i);
  return key;
}

const byte_t* B(const std::string& s) { return reinterpret_cast<const byte_t*>(s.data()); }

// Counts callbacks and lets the main thread wait for a number of them.
struct Countdown {
  std::atomic<int> left = 0;

  void Wait() const {
    while (left.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }
  static void Put(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t, void* self) {
    VESK_CHECK(err == 0);
    hb_mutation_destroy(mutation);
    static_cast<Countdown*>(self)->left.fetch_sub(1, std::memory_order_acq_rel);
  }
  static void Flushed(int32_t, hb_client_t, void* self) {
    static_cast<Countdown*>(self)->left.fetch_sub(1, std::memory_order_acq_rel);
  }
  static void Row(int status, void* self) {
    VESK_CHECK(status == 0);
    static_cast<Countdown*>(self)->left.fetch_sub(1, std::memory_order_acq_rel);
  }
  static void Batch(int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* self) {
    VESK_CHECK(err == 0);
    for (size_t i = 0; i < count; ++i) hb_result_destroy(results[i]);
    static_cast<Countdown*>(self)->left.store(static_cast<int>(count) + 1);
  }
  static void ScannerGone(int32_t, hb_scanner_t, void* self) {
    static_cast<Countdown*>(self)->left.store(0, std::memory_order_release);
  }
};

// A put refused because the pool is full is told so on its sender's thread, within the send, and is
// sent again; every other put must succeed.
struct Resending {
  static thread_local hb_mutation_t sending;
  static thread_local bool refused;

  static void Put(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                  void* count) {
    if (err == ENOBUFS && mutation == sending) {
      refused = true;
      return;
    }
    Countdown::Put(err, client, mutation, result, count);
  }
};
thread_local hb_mutation_t Resending::sending = nullptr;
thread_local bool Resending::refused = false;

class Bench {
 public:
  Bench() : cluster_({.secure = false, .recordRequests = false}) {
    DisableHardMount(true);
    cluster_.MakeTable(kPutTable, {.families = {{.name = "f"}}});
    cluster_.MakeTable(kScanTable, {.families = {{.name = "f"}}});
    VESK_CHECK(hb_connection_create(nullptr, nullptr, &connection_) == 0);
    VESK_CHECK(hb_client_create(connection_, &client_) == 0);
    client_tulm_ = ConnectTo(cluster_);
    VESK_CHECK(client_tulm_->OpenTable(kPutTable, &putTable_) == 0);
    VESK_CHECK(client_tulm_->OpenTable(kScanTable, &scanTable_) == 0);
    for (int i = 0; i < kThreads * kPutsPerThread; ++i) keys_.push_back(KeyOf(i));
    for (int i = 0; i < kScanRows; ++i) scanKeys_.push_back(KeyOf(i));
    for (int i = 0; i < kRowWriters * kRowPutsPerWriter; ++i) {
      uniqueKeys_.push_back(KeyOf(i));
      repeatedKeys_.push_back(KeyOf(i % kRepeatedRows));
    }
    // The rows to scan, put through the interface itself, a part at a time: the pool's queue
    // refuses what it has no room for.
    constexpr int kPart = 2000;
    for (int first = 0; first < kScanRows; first += kPart) {
      Countdown count;
      count.left = kPart + 1;
      for (int i = first; i < first + kPart; ++i) SendPut(kScanTable, scanKeys_[i], &count);
      VESK_CHECK(hb_client_flush(client_, Countdown::Flushed, &count) == 0);
      count.Wait();
    }
  }

  ~Bench() {
    Countdown gone;
    gone.left = 1;
    VESK_CHECK(hb_client_destroy(client_, Countdown::Flushed, &gone) == 0);
    gone.Wait();
    hb_connection_destroy(connection_);
  }

  Measurement HbPuts() {
    return Repeating(kThreads * kPutsPerThread, [this] {
      Countdown count;
      count.left = kThreads * kPutsPerThread + 1;
      OnThreads([&](int t) {
        for (int i = t * kPutsPerThread; i < (t + 1) * kPutsPerThread; ++i) {
          SendPut(kPutTable, keys_[i], &count);
        }
      });
      VESK_CHECK(hb_client_flush(client_, Countdown::Flushed, &count) == 0);
      count.Wait();
    });
  }

  // Puts of `keys` from 3 threads, each writing its share in turn, and a flush. Refused puts are
  // sent again until taken.
  Measurement HbPutsOf(const std::vector<std::string>& keys) {
    return Repeating(keys.size(), [this, &keys] {
      Countdown count;
      count.left = static_cast<int>(keys.size()) + 1;
      std::vector<std::thread> writers;
      for (int t = 0; t < kRowWriters; ++t) {
        writers.emplace_back([&, t] {
          for (size_t i = t; i < keys.size(); i += kRowWriters) SendTaken(keys[i], &count);
        });
      }
      for (std::thread& writer : writers) writer.join();
      VESK_CHECK(hb_client_flush(client_, Countdown::Flushed, &count) == 0);
      count.Wait();
    });
  }
  Measurement HbRepeatedRowPuts() { return HbPutsOf(repeatedKeys_); }
  Measurement HbUniqueKeyPuts() { return HbPutsOf(uniqueKeys_); }

  // The same rows as C puts, each handed to the layer on its own, and the table flushed.
  Measurement CommonPuts() {
    return Repeating(kThreads * kPutsPerThread, [this] {
      Countdown count;
      count.left = kThreads * kPutsPerThread;
      std::vector<std::unique_ptr<VeskCPut>> puts(keys_.size());
      OnThreads([&](int t) {
        for (int i = t * kPutsPerThread; i < (t + 1) * kPutsPerThread; ++i) {
          auto put = std::make_unique<VeskCPut>(1, B(keys_[i]), keys_[i].size(), false);
          put->addCell("f", 1, B(kQualifier), 1, B(keys_[i]), keys_[i].size(), VeskCPut::kLatest,
                       false);
          VeskCColumnFamily* family = put->getRowConstraint()->columnFamilies.front();
          family->setFamilyId(1);
          family->preparePutRequest();
          put->prepareForEnqueue();
          put->setCallBackMethod(&Countdown::Row);
          put->setCallBackParam(&count);
          std::vector<ApiCommonPut*> rows = {put.get()};
          VESK_CHECK(apiCommonPutOrDelete(rows, putTable_.get(), client_tulm_.get(), false, false,
                                          false) == 0);
          puts[i] = std::move(put);
        }
      });
      VESK_CHECK(apiCommonFlushPuts(client_tulm_.get(), putTable_.get()) == 0);
      count.Wait();
    });
  }

  Measurement HbScan() {
    return Repeating(kScanRows, [this] { ScanThroughHb(); });
  }

  // Batches of 100 decoded into C results, named and freed, as a C caller of the layer would.
  Measurement CommonScan() {
    return Repeating(kScanRows, [this] { ScanThroughCommonLayer(); });
  }

  // The whole table, once.
  void ScanThroughHb() {
    hb_scanner_t scanner = nullptr;
    VESK_CHECK(hb_scanner_create(client_, &scanner) == 0);
    VESK_CHECK(hb_scanner_set_table(scanner, kScanTable, 2) == 0);
    for (int rows = 1; rows > 0;) {
      Countdown batch;
      batch.left = -1;
      VESK_CHECK(hb_scanner_next(scanner, Countdown::Batch, &batch) == 0);
      // Spinning, so that the figure weighs the interface and not how soon this thread is woken.
      while (batch.left.load(std::memory_order_acquire) < 0) __builtin_ia32_pause();
      rows = batch.left.load() - 1;
    }
    Countdown gone;
    gone.left = 1;
    VESK_CHECK(hb_scanner_destroy(scanner, Countdown::ScannerGone, &gone) == 0);
    gone.Wait();
  }

  void ScanThroughCommonLayer() {
    VESK_CHECK(ScanIntoCResults(client_tulm_.get(), scanTable_.get(), kBatch, kScanTable,
                                /*nameFamilies=*/true) == kScanRows);
  }

 private:
  static constexpr char kQualifier[] = "q";

  void SendPut(const char* table, const std::string& key, Countdown* count) {
    hb_put_t put = nullptr;
    VESK_CHECK(hb_put_create(B(key), key.size(), &put) == 0);
    VESK_CHECK(hb_mutation_set_table(put, table, 2) == 0);
    VESK_CHECK(hb_put_add_column(put, "f", 1, B(kQualifier), 1, B(key), key.size()) == 0);
    VESK_CHECK(hb_mutation_send(client_, put, Countdown::Put, count) == 0);
  }

  void SendTaken(const std::string& key, Countdown* count) {
    hb_put_t put = nullptr;
    VESK_CHECK(hb_put_create(B(key), key.size(), &put) == 0);
    VESK_CHECK(hb_mutation_set_table(put, kPutTable, 2) == 0);
    VESK_CHECK(hb_put_add_column(put, "f", 1, B(kQualifier), 1, B(key), key.size()) == 0);
    Resending::sending = put;
    do {
      Resending::refused = false;
      VESK_CHECK(hb_mutation_send(client_, put, Resending::Put, count) == 0);
      if (Resending::refused) std::this_thread::yield();
    } while (Resending::refused);
    Resending::sending = nullptr;
  }

  template <typename Work>
  static void OnThreads(Work work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& thread : threads) thread.join();
  }

  test::Cluster cluster_;
  hb_connection_t connection_ = nullptr;
  hb_client_t client_ = nullptr;
  std::unique_ptr<TulmClient> client_tulm_;
  InodeRef putTable_;
  InodeRef scanTable_;
  std::vector<std::string> keys_;
  std::vector<std::string> scanKeys_;
  std::vector<std::string> uniqueKeys_;    // Each once.
  std::vector<std::string> repeatedKeys_;  // 1,500 rows, each again and again.
};

// For a profiler: `scans` scans of the whole table through hb_scanner_next (`hb`) or through
// apiCommonScanNext (`common`), and their rate.
void Profile(bool hb, int scans) {
  Bench bench;
  const double seconds = Seconds([&] {
    for (int i = 0; i < scans; ++i) hb ? bench.ScanThroughHb() : bench.ScanThroughCommonLayer();
  });
  std::printf("%.0f rows/s\n", scans * kScanRows / seconds);
}

}  // namespace
}  // namespace vesk::fs::bench

int main(int argc, char** argv) {
  using namespace vesk::fs::bench;
  if (argc == 3 && (std::strcmp(argv[1], "hb") == 0 || std::strcmp(argv[1], "common") == 0)) {
    Profile(std::strcmp(argv[1], "hb") == 0, std::atoi(argv[2]));
    return 0;
  }
  Bench bench;
  // Puts at half the layer's rate or better; a scan in at most 1.3 times its time (a rate of
  // 0.77).
  Compare({"Buffered puts from 4 threads, hb_mutation_send / apiCommonPutOrDelete", "rows", 0.5},
          bench.HbPuts(), bench.CommonPuts());
  // Writers of a few rows, whose puts wait behind earlier ones of their row, at half the rate of
  // writers of unique keys or better.
  Compare({"Puts from 3 threads over 1,500 rows / over unique keys, hb_mutation_send", "rows", 0.5},
          bench.HbRepeatedRowPuts(), bench.HbUniqueKeyPuts());
  Compare({"Scan of 20,000 rows, hb_scanner_next / apiCommonScanNext", "rows", 0.77},
          bench.HbScan(), bench.CommonScan());
}
