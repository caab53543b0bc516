// The connection's cache of open tables: hits, expiry, the bound on open tables, and the end of
// the connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/hbase/connection.h"
#include "api/hbase/hb_fixture.h"
#include "dbserver.pb.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "table/worker_pool.h"

namespace vesk::fs::test {
namespace {

using db::VeskDBConnectionHandle;
using db::VeskDBTableInode;

constexpr Procedure kTableSchema{ProgramId::DBServer, GetTableSchemaProc};

class HbTableCacheTest : public HbTest {
 protected:
  HbTableCacheTest() {
    cluster_.home().Write("conf/dbclient.conf",
                          "db.vesk.table.threshold.sec=10\nfs.vesk.pool.queue.max_size=3\n");
    for (const char* table : {"/t1", "/t2", "/t3", "/t4", "/t5"}) cluster_.MakeTable(table);
  }

  VeskDBConnectionHandle& connection() {
    return *db::HandleObject<VeskDBConnectionHandle>(connection_);
  }
  VeskDBTableInode* Lookup(const char* path) {
    VeskDBTableInode* entry = nullptr;
    EXPECT_EQ(connection().getVeskTableInode(path, &entry), 0) << path;
    return entry;
  }
  size_t Opens() const { return cluster_.Count(kTableSchema); }

  FakeClock clock_;
};

TEST_F(HbTableCacheTest, ATableIsOpenedOnceForAllItsOperations) {
  VeskDBTableInode* first = Lookup("/t1");
  const size_t opens = Opens();
  VeskDBTableInode* second = Lookup("/t1");
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->getRef(), 2U);
  EXPECT_EQ(first->getName(), "/t1");
  connection().releaseVeskTableInode(first);
  connection().releaseVeskTableInode(second);
  EXPECT_EQ(Lookup("/t1"), first);  // Unreferenced entries stay open.
  EXPECT_EQ(Opens(), opens);
  connection().releaseVeskTableInode(first);

  VeskDBTableInode* missing = first;
  EXPECT_EQ(connection().getVeskTableInode("/none", &missing), ENOENT);
  EXPECT_EQ(missing, nullptr);
  connection().releaseVeskTableInode(nullptr);
  connection().expireTable("/none");
}

TEST_F(HbTableCacheTest, AnExpiredTableIsOpenedAfreshWhileItsHoldersKeepTheOldOne) {
  VeskDBTableInode* old = Lookup("/t1");
  clock_.Advance(std::chrono::seconds(11));
  VeskDBTableInode* fresh = Lookup("/t1");
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(old->getIsExpired());
  EXPECT_EQ(old->getName(), "/t1");
  connection().releaseVeskTableInode(old);  // Closed by the next flusher.
  EXPECT_EQ(Lookup("/t1"), fresh);
  connection().releaseVeskTableInode(fresh);
  connection().releaseVeskTableInode(fresh);

  // An administration call expires the entry the same way.
  connection().expireTable("/t1");
  VeskDBTableInode* reopened = Lookup("/t1");
  EXPECT_NE(reopened, fresh);
  EXPECT_FALSE(reopened->getIsExpired());
  connection().releaseVeskTableInode(reopened);
}

TEST_F(HbTableCacheTest, TablesBeyondTheBoundAreClosedLongestUnusedFirst) {
  // Held: they are never closed for the bound.
  VeskDBTableInode* held[] = {Lookup("/t1"), Lookup("/t2")};
  for (const char* table : {"/t3", "/t4"}) connection().releaseVeskTableInode(Lookup(table));
  // Four open with room for three: this lookup queues the flusher, which closes /t3.
  connection().releaseVeskTableInode(Lookup("/t5"));
  const size_t opens = Opens();
  ASSERT_TRUE(WaitFor([&] {
    connection().releaseVeskTableInode(Lookup("/t4"));
    connection().releaseVeskTableInode(Lookup("/t3"));
    return Opens() > opens;
  }));
  for (VeskDBTableInode* entry : held) {
    EXPECT_FALSE(entry->getIsExpired());
    connection().releaseVeskTableInode(entry);
  }
}

TEST_F(HbTableCacheTest, DestroyingTheConnectionClosesTablesStillHeld) {
  Lookup("/t1");
  connection().releaseVeskTableInode(Lookup("/t2"));
  DestroyClient(client_);
  Latch gone;
  ASSERT_EQ(hb_admin_destroy(admin_, Latch::AdminDone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
  admin_ = nullptr;
  EXPECT_EQ(hb_connection_destroy(connection_), 0);
  connection_ = nullptr;
}

// An entry lives its threshold from the open, also when the threshold in milliseconds does not
// fit 32 bits (5000000 s would wrap to about eight days).
class HbTableLifetimeTest : public HbTest, public testing::WithParamInterface<int64_t> {
 protected:
  HbTableLifetimeTest() {
    cluster_.home().Write("conf/dbclient.conf",
                          "db.vesk.table.threshold.sec=" + std::to_string(GetParam()) + "\n");
    cluster_.MakeTable("/t1");
  }

  FakeClock clock_;
};

TEST_P(HbTableLifetimeTest, AnEntryIsHandedOutUntilItsThresholdHasPassed) {
  auto& connection = *db::HandleObject<VeskDBConnectionHandle>(connection_);
  VeskDBTableInode* opened = nullptr;
  ASSERT_EQ(connection.getVeskTableInode("/t1", &opened), 0);
  const size_t opens = cluster_.Count(kTableSchema);
  // The library's clock keeps running, so the test stays a second clear of the boundary.
  clock_.Advance(std::chrono::milliseconds(GetParam() * 1000 - 1000));
  VeskDBTableInode* again = nullptr;
  ASSERT_EQ(connection.getVeskTableInode("/t1", &again), 0);
  EXPECT_EQ(again, opened);
  EXPECT_EQ(cluster_.Count(kTableSchema), opens);

  // A release after the threshold takes the entry out of use, though it is still held.
  clock_.Advance(std::chrono::seconds(2));
  connection.releaseVeskTableInode(again);
  EXPECT_TRUE(opened->getIsExpired());
  VeskDBTableInode* fresh = nullptr;
  ASSERT_EQ(connection.getVeskTableInode("/t1", &fresh), 0);
  EXPECT_NE(fresh, opened);
  EXPECT_FALSE(fresh->getIsExpired());
  connection.releaseVeskTableInode(fresh);
  connection.releaseVeskTableInode(opened);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, HbTableLifetimeTest, testing::Values(10, 5'000'000));

class HbHeldFlusherTest : public HbTest {
 protected:
  HbHeldFlusherTest() {
    cluster_.home().Write("conf/dbclient.conf", "fs.vesk.pool.threads=1\n");
    cluster_.MakeTable("/t1");
    cluster_.MakeTable("/t2");
  }
};

TEST_F(HbHeldFlusherTest, DestroyingAConnectionWaitsForItsQueuedFlusher) {
  auto& connection = *db::HandleObject<VeskDBConnectionHandle>(connection_);
  // Callers end these first; the connection does not wait for them.
  DestroyClient(client_);
  Latch gone;
  ASSERT_EQ(hb_admin_destroy(admin_, Latch::AdminDone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
  admin_ = nullptr;

  Hold hold;
  ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&hold, false));
  hold.AwaitRunning();
  VeskDBTableInode* entry = nullptr;
  ASSERT_EQ(connection.getVeskTableInode("/t1", &entry), 0);
  connection.releaseVeskTableInode(entry);
  connection.expireTable("/t1");
  // An expired entry to close: this lookup queues the flusher behind the held worker.
  ASSERT_EQ(connection.getVeskTableInode("/t2", &entry), 0);
  connection.releaseVeskTableInode(entry);

  std::thread destroyer([&] { EXPECT_EQ(hb_connection_destroy(connection_), 0); });
  // The connection stays until the flusher has run, which the held worker keeps from running.
  ASSERT_TRUE(WaitFor([&] { return connection.isShuttingDown(); }));
  hold.Release();
  destroyer.join();
  connection_ = nullptr;
}

}  // namespace
}  // namespace vesk::fs::test
