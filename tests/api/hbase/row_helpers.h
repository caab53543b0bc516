// What the tests of gets, mutations and scans share: an inbox for their callbacks, the cells of a
// result as text, and a file to catch the interface's trace in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vesk_hb.h"

namespace vesk::fs::test {

inline const byte_t* B(const char* text) { return reinterpret_cast<const byte_t*>(text); }
inline const byte_t* B(const std::string& text) { return B(text.c_str()); }

// One callback: its error, the result or batch it was given, and its thread.
struct Delivery {
  int32_t err = 0;
  hb_result_t result = nullptr;
  std::vector<hb_result_t> batch;
  std::thread::id thread;
};

// Collects the callbacks given it as context.
class Inbox {
 public:
  void Add(Delivery delivery) {
    delivery.thread = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(delivery));
    changed_.notify_all();
  }
  // False after a minute, which only ends a failed test.
  [[nodiscard]] bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return deliveries_.size() >= count; });
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  Delivery at(size_t index) {
    std::lock_guard lock(mutex_);
    return deliveries_.at(index);
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }

  // Callbacks whose context is an Inbox; the *Destroying ones destroy their handle, as programs
  // that send each operation once do.
  static void Mutation(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* inbox) {
    static_cast<Inbox*>(inbox)->Add({.err = err, .result = result});
  }
  static void MutationDestroying(int32_t err, hb_client_t, hb_mutation_t mutation,
                                 hb_result_t result, void* inbox) {
    EXPECT_EQ(hb_mutation_destroy(mutation), 0);
    static_cast<Inbox*>(inbox)->Add({.err = err, .result = result});
  }
  static void Get(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* inbox) {
    static_cast<Inbox*>(inbox)->Add({.err = err, .result = result});
  }
  static void GetDestroying(int32_t err, hb_client_t, hb_get_t get, hb_result_t result,
                            void* inbox) {
    EXPECT_EQ(hb_get_destroy(get), 0);
    static_cast<Inbox*>(inbox)->Add({.err = err, .result = result});
  }
  static void Batch(int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* inbox) {
    // Not a braced list, which would hold the two pointers themselves.
    std::vector<hb_result_t> batch(results, results + count);
    static_cast<Inbox*>(inbox)->Add({.err = err, .batch = std::move(batch)});
  }
  static void ScannerGone(int32_t err, hb_scanner_t, void* inbox) {
    static_cast<Inbox*>(inbox)->Add({.err = err});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

inline std::string Text(const byte_t* bytes, size_t len) {
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), len);
}

// "family:qualifier@ts=value" of every cell, in the result's order.
inline std::vector<std::string> CellsOf(hb_result_t result) {
  std::vector<std::string> cells;
  size_t count = 0;
  EXPECT_EQ(hb_result_get_cell_count(result, &count), 0);
  for (size_t i = 0; i < count; ++i) {
    const hb_cell_t* cell = nullptr;
    EXPECT_EQ(hb_result_get_cell_at(result, i, &cell), 0);
    if (cell == nullptr) break;
    cells.push_back(Text(cell->family, cell->family_len) + ":" +
                    Text(cell->qualifier, cell->qualifier_len) + "@" + std::to_string(cell->ts) +
                    "=" + Text(cell->value, cell->value_len));
  }
  return cells;
}

// Mutations refer to their key and cell bytes until their callback has run: a copy kept here lives
// as long as the test program.
inline const std::string& Kept(std::string bytes) {
  static std::mutex mutex;
  static std::deque<std::string> kept;  // Grows without moving what it holds.
  std::lock_guard lock(mutex);
  return kept.emplace_back(std::move(bytes));
}

// A bufferable one-cell put of `key` on `table`: f1:q, whose value is the key.
inline hb_put_t NewCellPut(const char* table, const std::string& key) {
  const std::string& k = Kept(key);
  hb_put_t put = nullptr;
  EXPECT_EQ(hb_put_create(B(k), k.size(), &put), 0);
  EXPECT_EQ(hb_mutation_set_table(put, table, std::strlen(table)), 0);
  EXPECT_EQ(hb_put_add_column(put, "f1", 2, B("q"), 1, B(k), k.size()), 0);
  return put;
}

inline std::string KeyOf(hb_result_t result) {
  const byte_t* key = nullptr;
  size_t len = 0;
  EXPECT_EQ(hb_result_get_key(result, &key, &len), 0);
  return Text(key, len);
}

// A file that the interface's trace can be sent to while it is attached; standard error has the
// trace again once it is gone.
class TraceFile {
 public:
  TraceFile() : stream_(std::fopen(home_.Path("log").c_str(), "w")) {}
  ~TraceFile() {
    Detach();
    std::fclose(stream_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  void Attach() { hb_log_set_stream(stream_); }
  static void Detach() { hb_log_set_stream(stderr); }

  // All that was traced to the file so far.
  std::string Text() {
    std::fflush(stream_);
    std::ifstream in(home_.Path("log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  TempDir home_;
  FILE* stream_;
};

}  // namespace vesk::fs::test
