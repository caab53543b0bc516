// A stand-in cluster with a connection, a client and an admin of the asynchronous table interface,
// and what tests need to wait for its callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/hbase/handle.h"
#include "cluster_fixture/cluster.h"
#include "row_helpers.h"
#include "vesk_hb.h"

namespace vesk::fs::test {

// Counts the callbacks given it as context, and keeps their errors and threads.
class Latch {
 public:
  void Done(int32_t err) {
    std::lock_guard lock(mutex_);
    errors_.push_back(err);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Until `count` callbacks have come; false after a minute, which only ends a failed test.
  [[nodiscard]] bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return errors_.size() >= count; });
  }
  size_t calls() {
    std::lock_guard lock(mutex_);
    return errors_.size();
  }
  std::vector<int32_t> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  // The C callbacks of the client and the admin, their context a Latch.
  static void ClientDone(int32_t err, hb_client_t, void* latch) {
    static_cast<Latch*>(latch)->Done(err);
  }
  static void AdminDone(int32_t err, hb_admin_t, void* latch) {
    static_cast<Latch*>(latch)->Done(err);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> errors_;
  std::vector<std::thread::id> threads_;
};

// Keeps a pool worker until released.
class Hold final : public db::VeskDBHandle {
 public:
  Hold() : VeskDBHandle(db::OP) {}
  void doWork() override {
    {
      std::unique_lock lock(mutex_);
      running_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    done_ = true;  // The worker's last touch of the object.
  }
  void AwaitRunning() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    while (!done_) std::this_thread::yield();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool released_ = false;
  std::atomic<bool> done_ = false;
};

class HbTest : public testing::Test {
 protected:
  explicit HbTest(const ClusterOptions& options = {}) : cluster_(options) {}

  void SetUp() override {
    ASSERT_EQ(hb_connection_create(nullptr, nullptr, &connection_), 0);
    ASSERT_EQ(hb_client_create(connection_, &client_), 0);
    ASSERT_EQ(hb_admin_create(connection_, &admin_), 0);
  }

  void TearDown() override {
    if (client_ != nullptr) DestroyClient(client_);
    if (admin_ != nullptr) {
      Latch gone;
      ASSERT_EQ(hb_admin_destroy(admin_, Latch::AdminDone, &gone), 0);
      ASSERT_TRUE(gone.WaitFor(1));
    }
    if (connection_ != nullptr) {
      EXPECT_EQ(hb_connection_destroy(connection_), 0);
    }
  }

  // Destroys a client and waits for its disconnect.
  static void DestroyClient(hb_client_t& client) {
    Latch gone;
    ASSERT_EQ(hb_client_destroy(client, Latch::ClientDone, &gone), 0);
    ASSERT_TRUE(gone.WaitFor(1));
    EXPECT_EQ(gone.errors(), std::vector<int32_t>{0});
    client = nullptr;
  }

  // Families with default settings; the descriptors are destroyed again.
  int32_t CreateTable(const char* path, const std::vector<std::string>& families) {
    std::vector<hb_columndesc> descriptors;
    for (const std::string& name : families) {
      hb_columndesc descriptor = nullptr;
      EXPECT_EQ(
          hb_coldesc_create(reinterpret_cast<const byte_t*>(name.data()), name.size(), &descriptor),
          0);
      descriptors.push_back(descriptor);
    }
    const int32_t err =
        hb_admin_table_create(admin_, nullptr, path, descriptors.data(), descriptors.size());
    for (hb_columndesc descriptor : descriptors) EXPECT_EQ(hb_coldesc_destroy(descriptor), 0);
    return err;
  }

  // Writes what the client's buffers hold and waits for the flush's callback.
  void Flush() {
    Latch flushed;
    ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
    ASSERT_TRUE(flushed.WaitFor(1));
  }

  // Bufferable one-cell puts of `keys` and the puts `others`, all on `table` and written by one
  // flush; every one of them must succeed. The puts are destroyed in their callbacks.
  void PutRows(const char* table, const std::vector<std::string>& keys,
               const std::vector<hb_put_t>& others = {}) {
    Inbox inbox;
    for (const std::string& key : keys) {
      ASSERT_EQ(
          hb_mutation_send(client_, NewCellPut(table, key), Inbox::MutationDestroying, &inbox), 0);
    }
    for (hb_put_t put : others) {
      ASSERT_EQ(hb_mutation_send(client_, put, Inbox::MutationDestroying, &inbox), 0);
    }
    Flush();
    ASSERT_EQ(inbox.size(), keys.size() + others.size());
    for (const Delivery& d : inbox.deliveries()) ASSERT_EQ(d.err, 0);
  }

  // What the callback of one get of `key` on `table`, set up further by `configure`, was given.
  // The get is destroyed in its callback.
  Delivery SendGet(const char* table, const std::string& key,
                   const std::function<void(hb_get_t)>& configure = {}) {
    hb_get_t get = nullptr;
    EXPECT_EQ(hb_get_create(B(key), key.size(), &get), 0);
    EXPECT_EQ(hb_get_set_table(get, table, std::strlen(table)), 0);
    if (configure) configure(get);
    Inbox inbox;
    EXPECT_EQ(hb_get_send(client_, get, Inbox::GetDestroying, &inbox), 0);
    EXPECT_TRUE(inbox.WaitFor(1));
    return inbox.at(0);
  }

  // The row's cells as such a get reads them; "error N" when the get fails and "no result" when
  // its callback has none.
  std::vector<std::string> RowCells(const char* table, const std::string& key,
                                    const std::function<void(hb_get_t)>& configure = {}) {
    const Delivery got = SendGet(table, key, configure);
    if (got.err != 0) return {"error " + std::to_string(got.err)};
    if (got.result == nullptr) return {"no result"};
    std::vector<std::string> cells = CellsOf(got.result);
    EXPECT_EQ(hb_result_destroy(got.result), 0);
    return cells;
  }

  Cluster cluster_;
  hb_connection_t connection_ = nullptr;
  hb_client_t client_ = nullptr;
  hb_admin_t admin_ = nullptr;
};

}  // namespace vesk::fs::test
