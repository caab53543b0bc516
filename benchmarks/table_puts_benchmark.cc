// What the put buffers cost: 1 KiB rows put through them from 8 threads, against the same rows
// sent ready-made as 128 KiB puts from 8 threads; and the client's peak memory while it puts a
// large amount into one table, against a quarter of that amount.

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "location/settings.h"
#include "support/compare.h"
#include "support/row_bytes.h"
#include "support/standin_client.h"
#include "support/test_put_row.h"
#include "table/tablet_entry.h"

namespace vesk::fs::bench {
namespace {

using test::CheckWord;
using test::Le;
using test::TestRow;

constexpr int kThreads = 8;
constexpr int kRowsEach = 4096;  // 4 MiB for each thread.
constexpr size_t kRowSize = 1024;
constexpr int kRowsInPut = 128;  // So that a ready-made put carries 128 KiB.
// The memory figure puts this much and a quarter of it; the machine is shared, so the amount is
// smaller than a production load.
constexpr uint64_t kLargeBytes = 512ull << 20;
constexpr double kMemoryGoal = 1.25;

std::string Key(int thread, int row) {
  char key[16];
  std::snprintf(key, sizeof(key), "t%d-%07d", thread, row);
  return key;
}

std::string Value() { return std::string(kRowSize - 16, 'v'); }

class Bench {
 public:
  Bench() : cluster_({.secure = false, .recordRequests = false}) {
    DisableHardMount(true);
    client_ = ConnectTo(cluster_);
  }

  // Each round puts into a fresh table, so the stand-in's tablets do not grow from round to round.
  Measurement Buffered() {
    return [this] {
      InodeRef table = NewTable();
      std::vector<std::unique_ptr<TestRow>> rows;
      for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRowsEach; ++i) {
          rows.push_back(std::make_unique<TestRow>(Key(t, i), Value()));
        }
      }
      const double seconds = Seconds([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
          writers.emplace_back([&, t] {
            for (int i = 0; i < kRowsEach; ++i) {
              TestRow& row = *rows[t * kRowsEach + i];
              VESK_CHECK(table->PutRow(*client_, &row, row.Size(), false, nullptr, nullptr) == 0);
            }
          });
        }
        for (std::thread& writer : writers) writer.join();
        VESK_CHECK(table->FlushPutBuffers(*client_) == 0);
      });
      return static_cast<double>(kThreads) * kRowsEach * kRowSize / seconds;
    };
  }

  // The same rows, encoded beforehand, in puts of 128 rows.
  Measurement Direct() {
    return [this] {
      InodeRef table = NewTable();
      TabletEntry te;
      VESK_CHECK(table->GetTabletEntry(*client_, "", &te) == 0);
      struct Put {
        PutRequest request;
        std::string data;
      };
      std::vector<std::vector<Put>> puts(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        for (int first = 0; first < kRowsEach; first += kRowsInPut) {
          Put& put = puts[t].emplace_back();
          put.request.set_schemaversion(1);
          VESK_CHECK(client_->AddCredentials(put.request.mutable_creds()) == 0);
          for (int i = first; i < first + kRowsInPut; ++i) {
            const std::string key = Key(t, i);
            const std::string value = Value();
            const std::string bytes = key + std::string("\x84\x01\x00", 3) + "c" + "\x91" +
                                      Le(1, 8) + Le(value.size(), 2) + value;
            CompressedRow* row = put.request.add_compressedrows();
            row->set_compressedkeylength(key.size());
            row->set_payloadlength(bytes.size());
            row->set_crc(CheckWord(bytes));
            FamilyValueIndex* family = row->add_families();
            family->set_id(1);
            family->set_length(bytes.size() - key.size());
            put.data += bytes;
          }
        }
      }
      uint64_t bytes = 0;
      const double seconds = Seconds([&] {
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
          senders.emplace_back([&, t] {
            for (Put& put : puts[t]) {
              PutResponse response;
              const iovec payload = {put.data.data(), put.data.size()};
              VESK_CHECK(
                  client_->DBPutRPC(*table, te.fid, &put.request, &response, {&payload, 1}) == 0);
            }
          });
        }
        for (std::thread& sender : senders) sender.join();
      });
      for (const auto& own : puts) {
        for (const Put& put : own) bytes += put.data.size();
      }
      return static_cast<double>(bytes) / seconds;
    };
  }

  // The client's peak resident size after putting `bytes` into one table, rows made as they go.
  double PeakAfterPutting(uint64_t bytes) {
    InodeRef table = NewTable();
    const uint64_t rows = bytes / kRowSize;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Rows are kept until their flush has reported, then dropped in batches.
        std::vector<std::unique_ptr<TestRow>> batch;
        for (uint64_t i = t; i < rows; i += kThreads) {
          batch.push_back(std::make_unique<TestRow>(Key(t, static_cast<int>(i)), Value()));
          TestRow& row = *batch.back();
          VESK_CHECK(table->PutRow(*client_, &row, row.Size(), false, nullptr, nullptr) == 0);
          if (batch.size() == 4096) {
            VESK_CHECK(table->FlushPutBuffersKeepingError(*client_) == 0);
            for (auto& done : batch) {
              while (done->completions() == 0) std::this_thread::yield();
            }
            batch.clear();
          }
        }
        VESK_CHECK(table->FlushPutBuffersKeepingError(*client_) == 0);
        for (auto& done : batch) {
          while (done->completions() == 0) std::this_thread::yield();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    VESK_CHECK(table->FlushPutBuffers(*client_) == 0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024;
  }

 private:
  InodeRef NewTable() {
    const std::string path = "/t" + std::to_string(tables_++);
    cluster_.MakeTable(path, {.families = {{.name = "cf"}}});
    InodeRef inode;
    VESK_CHECK(client_->Open(path, &inode, false) == 0);
    inode->setName(path);
    return inode;
  }

  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
  int tables_ = 0;
};

void Measure() {
  Bench bench;
  // Memory before speed, whose rows made in advance would set the peak; the smaller amount
  // first, since the peak only ever grows.
  const double small = bench.PeakAfterPutting(kLargeBytes / 4);
  const double large = bench.PeakAfterPutting(kLargeBytes);
  std::printf(
      "| Peak resident memory, %llu MiB / %llu MiB into one table | %.0f MiB | %.0f MiB | %.2f | "
      "< %.2f | %s |\n",
      static_cast<unsigned long long>(kLargeBytes >> 20),
      static_cast<unsigned long long>(kLargeBytes >> 22), large / (1 << 20), small / (1 << 20),
      large / small, kMemoryGoal, large / small < kMemoryGoal ? "met" : "missed");
  Compare({"Buffered puts of 1 KiB rows from 8 threads / ready-made 128 KiB puts", "B", 0.7, 3},
          bench.Buffered(), bench.Direct());
}

}  // namespace
}  // namespace vesk::fs::bench

int main() { vesk::fs::bench::Measure(); }
