#include "table/tablet_cache.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "client/settings.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_schema.pb.h"
#include "table/c_row_mutations.h"
#include "table/conditional_calls.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

class TabletCacheTest : public TableTest {
 protected:
  // The status of a get of `key` from the tablet that the cache gives for it.
  int GetFrom(Inode& table, const TabletEntry& te, const std::string& key) {
    GetRequest request;
    request.set_schemaversion(1);
    request.add_keys()->set_key(key);
    GetResponse response;
    Arena arena;
    iovec payload;
    if (int err = client_->DBGetRPC(table, te.fid, &request, &response, &payload, &arena)) {
      return err;
    }
    return response.rows(0).row_status();  // A row of another tablet is told by its status.
  }

  // Gets `key` as the row API does: once more after the server calls the tablet wrong.
  int Get(Inode& table, const std::string& key) {
    TabletEntry te = TabletOf(table, key);
    const int err = GetFrom(table, te, key);
    if (err != ESTALE && err != ERANGE) return err;
    table.InvalidateTabletEntry(te);
    return GetFrom(table, TabletOf(table, key), key);
  }

  // Puts `value` into cell cf:q of `key` where that cell holds `expected`, or with none is absent.
  // The error, and in `*executed` whether the server carried the put out.
  int CheckAndPut(TulmClient& client, Inode& table, const std::string& key,
                  const std::string* expected, const std::string& value, int64_t ts,
                  bool* executed) {
    const std::string qualifier = "q";
    VeskCPut put(kPutSync, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                 /*isJson=*/false);
    put.addCell("cf", 2, reinterpret_cast<const uint8_t*>(qualifier.data()), qualifier.size(),
                reinterpret_cast<const uint8_t*>(value.data()), value.size(), ts, false);
    for (VeskCColumnFamily* family : put.getRowConstraint()->columnFamilies) {
      family->setFamilyId(1);
      family->preparePutRequest();
    }
    StringRef keyRef = key;
    StringRef column = qualifier;
    StringRef expectedRef = expected != nullptr ? StringRef(*expected) : StringRef();
    const int err = apiCommonCheckAndPutOrDeleteRPC(&put, &table, &client,
                                                    /*shouldFlush=*/false, &keyRef, 1, &column,
                                                    expected != nullptr ? &expectedRef : nullptr,
                                                    /*useCf=*/true);
    *executed = put.getStatus();
    return err;
  }

  static InodeRef OpenTable(TulmClient& client, std::string_view path) {
    InodeRef table;
    EXPECT_EQ(client.OpenTable(path, &table), 0) << path;
    return table;
  }

  // The values of the cells that the servers hold for the table, row by row.
  std::vector<std::string> StoredValues(const std::string& path) const {
    std::vector<std::string> values;
    for (const auto& row : cluster_.RowsOf(path)) {
      for (size_t i = 1; i < row.size(); ++i) values.push_back(row[0] + " " + row[i]);
    }
    return values;
  }
};

TEST_F(TabletCacheTest, EveryKeyFindsItsTabletAndAWarmCacheAsksNothing) {
  InodeRef table = MakeTable("/t", {"g", "p"});
  const struct {
    std::string key, start, end;
  } cases[] = {
      {"", "", "g"},   {"a", "", "g"}, {"g", "g", "p"},           {"f\xff", "", "g"},
      {"o", "g", "p"}, {"p", "p", ""}, {"\xff\xff\xff", "p", ""}, {"g\x01", "g", "p"},
  };
  for (const auto& c : cases) {
    const TabletEntry te = TabletOf(*table, c.key);
    EXPECT_EQ(te.startKey, c.start) << c.key;
    EXPECT_EQ(te.endKey, c.end) << c.key;
  }
  EXPECT_EQ(Lookups(), 3U);

  const std::vector<test::Tablet> tablets = cluster_.TabletsOf("/t");
  for (const auto& c : cases)
    EXPECT_EQ(TabletOf(*table, c.key).fid, tablets[c.start.empty()  ? 0
                                                   : c.start == "g" ? 1
                                                                    : 2]
                                               .fid);
  EXPECT_EQ(Lookups(), 3U);
}

TEST_F(TabletCacheTest, ASplitAndAMergeCostOneLookupEachAndLeaveNoStaleRange) {
  InodeRef table = MakeTable("/t", {"g", "p"});
  ASSERT_EQ(Put(*table, {{"h", {{1, Cell("c", 1, "v")}}}, {"m", {{1, Cell("c", 1, "v")}}}}), 0);
  for (const char* key : {"a", "h", "q"}) TabletOf(*table, key);
  const size_t warm = Lookups();

  // [g, p) becomes [g, k) and [k, p): the old tablet answers ERANGE for "m".
  cluster_.SplitTablet("/t", "k");
  EXPECT_EQ(Get(*table, "m"), 0);
  EXPECT_EQ(Lookups(), warm + 1);
  EXPECT_EQ(TabletOf(*table, "m").startKey, "k");

  // [, g) takes over [g, k), whose fid goes stale.
  cluster_.MergeTablets("/t", "a");
  EXPECT_EQ(Get(*table, "h"), 0);
  EXPECT_EQ(Lookups(), warm + 2);
  const TabletEntry merged = TabletOf(*table, "b");
  EXPECT_EQ(merged.startKey, "");
  EXPECT_EQ(merged.endKey, "k");
  EXPECT_EQ(Lookups(), warm + 2);
}

TEST_F(TabletCacheTest, AMergedTabletReplacesTheRangesThatItHolds) {
  InodeRef table = MakeTable("/t", {"c", "e", "g"});
  for (const char* key : {"d", "f"}) TabletOf(*table, key);
  const test::Tablet first = cluster_.MergeTablets("/t", "c");
  cluster_.MergeTablets("/t", "c");
  // The new range [c, end) holds [c, e) and [e, g) without meeting the key that looks it up.
  TabletEntry te = TabletOf(*table, "d");
  table->InvalidateTabletEntry(te);
  te = TabletOf(*table, "h");
  EXPECT_EQ(te.startKey, "c");
  EXPECT_EQ(te.endKey, "");
  const size_t lookups = Lookups();
  EXPECT_EQ(TabletOf(*table, "f").fid, first.fid);
  EXPECT_EQ(Lookups(), lookups);
}

TEST_F(TabletCacheTest, AnIncrementalBulkLoadGetsThePartitionKeysOnAHitToo) {
  InodeRef table = MakeTable("/t", {"g"});
  EXPECT_FALSE(TabletOf(*table, "h").hasPartitionKeys);

  TabletEntry te;
  ASSERT_EQ(table->GetTabletEntry(*client_, "h", &te, /*isIncrBL=*/true), 0);
  EXPECT_TRUE(te.hasPartitionKeys);
  EXPECT_THAT(te.partitionStartKeys, ElementsAre("g"));
  const size_t asked = cluster_.Count(TableCall(GetPartitionSplitsProc));
  EXPECT_EQ(asked, 1U);

  // The cached entry now keeps them.
  ASSERT_EQ(table->GetTabletEntry(*client_, "i", &te, /*isIncrBL=*/true), 0);
  EXPECT_THAT(te.partitionStartKeys, ElementsAre("g"));
  EXPECT_EQ(cluster_.Count(TableCall(GetPartitionSplitsProc)), asked);
}

TEST_F(TabletCacheTest, AFailedLookupCachesNothing) {
  InodeRef table = MakeTable("/t", {"g"});
  cluster_.FailNext(TableCall(TabletLookupProc), EACCES);
  TabletEntry te;
  EXPECT_EQ(table->GetTabletEntry(*client_, "h", &te), EACCES);
  TabletLookupResponse empty;
  empty.set_status(0);
  cluster_.AnswerNext(TableCall(TabletLookupProc), empty);
  EXPECT_EQ(table->GetTabletEntry(*client_, "h", &te), EINVAL);
  EXPECT_EQ(table->GetTabletEntry(*client_, "h", &te), 0);
  EXPECT_EQ(te.startKey, "g");
}

// A lookup answered with a range that cannot be the key's tablet is refused, as a reply without
// one is, and leaves nothing in the cache: the next true lookup of the key finds its tablet.
TEST_F(TabletCacheTest, ALookupReplyWhoseRangeDoesNotHoldTheKeyIsRefused) {
  InodeRef table = MakeTable("/t", {"g", "p"});
  const std::vector<test::Tablet> tablets = cluster_.TabletsOf("/t");
  const struct {
    const char* name;
    std::string key, start, end;
    int tablet;  // Whose fid the reply names.
  } cases[] = {
      {"empty", "g", "g", "g", 1},
      {"inverted", "q", "p", "g", 2},
      {"starts above the key", "h", "p", "", 2},
      {"ends at the key", "p", "g", "p", 1},
      {"ends below the key", "q", "", "g", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TabletLookupResponse crafted;
    crafted.set_status(0);
    TabletDesc* desc = crafted.add_desc();
    tablets[c.tablet].fid.CopyTo(desc->mutable_fid());
    desc->set_startkey(c.start);
    desc->set_endkey(c.end);
    const size_t cached = TabletCache::Get().lruItems();
    cluster_.AnswerNext(kTabletLookup, crafted);
    TabletEntry te;
    EXPECT_EQ(table->GetTabletEntry(*client_, c.key, &te), EINVAL);
    EXPECT_EQ(TabletCache::Get().lruItems(), cached);

    ASSERT_EQ(table->GetTabletEntry(*client_, c.key, &te), 0);
    EXPECT_TRUE(te.Covers(c.key));
    EXPECT_EQ(GetFrom(*table, te, c.key), 0);
    ClearTablets(TableOf(*table));
  }
}

// A merge into one tablet for the whole table, looked up by a key that no cached range holds,
// takes the place of every range cached before.
TEST_F(TabletCacheTest, AWholeTableTabletDisplacesEveryCachedRange) {
  InodeRef table = MakeTable("/t", {"g", "p"});
  for (const char* key : {"h", "q"}) TabletOf(*table, key);
  cluster_.MergeTablets("/t", "a");
  const test::Tablet whole = cluster_.MergeTablets("/t", "a");
  ASSERT_TRUE(whole.start.empty() && whole.end.empty());

  EXPECT_EQ(TabletOf(*table, "a").fid, whole.fid);
  const size_t lookups = Lookups();
  for (const char* key : {"h", "q"}) {
    const TabletEntry te = TabletOf(*table, key);
    EXPECT_EQ(te.fid, whole.fid) << key;
    EXPECT_EQ(GetFrom(*table, te, key), 0) << key;
  }
  EXPECT_EQ(Lookups(), lookups);
}

TEST_F(TabletCacheTest, AnInvalidationWithAnotherTabletsCopyChangesNothing) {
  InodeRef table = MakeTable("/t", {"g"});
  TabletEntry old = TabletOf(*table, "h");
  old.fid.uniq += 1;
  table->InvalidateTabletEntry(old);
  const size_t lookups = Lookups();
  TabletOf(*table, "h");
  EXPECT_EQ(Lookups(), lookups);
}

TEST_F(TabletCacheTest, ForgettingATableTakesItsTabletsOffTheList) {
  InodeRef table = MakeTable("/t", {"b", "c", "d"});
  const size_t before = TabletCache::Get().lruItems();
  for (const char* key : {"a", "b", "c", "d"}) TabletOf(*table, key);
  EXPECT_EQ(TabletCache::Get().lruItems(), before + 4);

  client_->InvalidateInodeForced(table->primaryFid());
  EXPECT_EQ(TabletCache::Get().lruItems(), before);
  // The holder sees an empty cache, and fills it again.
  const size_t lookups = Lookups();
  TabletOf(*table, "a");
  EXPECT_EQ(Lookups(), lookups + 1);
}

TEST_F(TabletCacheTest, TheLastCloseTakesTheTabletsOffTheList) {
  InodeRef table = MakeTable("/t", {"b", "c"});
  const size_t before = TabletCache::Get().lruItems();
  for (const char* key : {"a", "b", "c"}) TabletOf(*table, key);
  InodeRef second = OpenInode("/t");
  EXPECT_EQ(client_->Close(std::move(table)), 0);
  EXPECT_EQ(TabletCache::Get().lruItems(), before + 3);
  EXPECT_EQ(client_->Close(std::move(second)), 0);
  EXPECT_EQ(TabletCache::Get().lruItems(), before);
}

// The insertion that brings the list to its bound evicts the least recently used entry.
TEST_F(TabletCacheTest, TheBoundEvictsTheLeastRecentlyUsedEntry) {
  Settings().TabletLRUlimit = 4;
  InodeRef table = MakeTable("/t", {"b", "c", "d"});
  const size_t before = TabletCache::Get().lruItems();
  ASSERT_EQ(before, 0U);
  for (const char* key : {"a", "b", "c", "a"}) TabletOf(*table, key);
  TabletOf(*table, "d");
  EXPECT_EQ(TabletCache::Get().lruItems(), 3U);

  const size_t lookups = Lookups();
  for (const char* key : {"a", "c", "d"}) TabletOf(*table, key);
  EXPECT_EQ(Lookups(), lookups);
  TabletOf(*table, "b");
  EXPECT_EQ(Lookups(), lookups + 1);
}

TEST_F(TabletCacheTest, ABackgroundFlushErrorIsReportedOnce) {
  InodeRef table = MakeTable("/t");
  EXPECT_EQ(table->check_and_clear_periodic_flush(), 0);
  table->set_periodic_flush_failed(EIO);
  EXPECT_EQ(table->check_and_clear_periodic_flush(), EIO);
  EXPECT_EQ(table->check_and_clear_periodic_flush(), 0);
}

// Lookups, invalidations, opens and closes of many tables at once, under a small bound, while
// families are added: a reader's schema snapshot stays as it was.
TEST_F(TabletCacheTest, ManyThreadsShareTheBoundedCache) {
  Settings().TabletLRUlimit = 520;
  // More tablets than the bound allows: 12 tables of 49.
  constexpr int kTables = 12;
  std::vector<std::string> splits;
  for (char c = 'b'; c <= 'y'; ++c) {
    splits.push_back(std::string(1, c));
    splits.push_back(std::string(1, c) + "m");
  }
  std::vector<Fid> fids;
  for (int t = 0; t < kTables; ++t) {
    fids.push_back(
        cluster_.MakeTable("/t" + std::to_string(t), {.json = true, .splitKeys = splits}));
  }

  std::atomic<int> failures = 0;
  std::atomic<bool> adding = true;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      ColumnFamilyAttr family;
      family.set_jsonfamilypath("f" + std::to_string(i));
      if (client_->CreateColumnFamily(fids[i % kTables], "f" + std::to_string(i), family) != 0) {
        ++failures;
      }
    }
    adding = false;
  });
  for (int n = 0; n < 6; ++n) {
    threads.emplace_back([&, n] {
      for (int round = 0; round < 40 || adding; ++round) {
        InodeRef table;
        if (client_->OpenTable("/t" + std::to_string((n + round) % kTables), &table) != 0) {
          ++failures;
          continue;
        }
        // Another thread's forced invalidation may have reset the schema since the open.
        std::shared_ptr<const IdToJsonPath> snapshot;
        for (int tries = 0; tries < 3 && table->GetIdtoJsonPathMap(&snapshot) != 0; ++tries) {
          (void)table->UpdateSchema(*client_);
        }
        if (snapshot == nullptr) {
          ++failures;
          client_->Close(std::move(table));
          continue;
        }
        const IdToJsonPath copy = *snapshot;
        for (char c = 'a'; c <= 'z'; ++c) {
          for (const char* suffix : {"a", "x"}) {
            const std::string key = std::string(1, c) + suffix;
            TabletEntry te;
            if (table->GetTabletEntry(*client_, key, &te) != 0 || !te.Covers(key)) ++failures;
            if ((c + round) % 5 == 0) table->InvalidateTabletEntry(te);
          }
        }
        uint32_t id = 0;
        (void)table->GetFamilyId(*client_, "f3", &id);
        if (round % 7 == n) client_->InvalidateInodeForced(table->primaryFid());
        if (snapshot->paths != copy.paths) ++failures;
        client_->Close(std::move(table));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(TabletCache::Get().lruItems(), 520U);
}

// Two tables of the same split keys and row keys, each made again behind its writer now and then
// while two threads write them, under a bound that evicts the entries of both: every check-and-put
// reaches a tablet of its own table. A check of a cell of the other table would come back not
// carried out, and a put into it would show in that table's rows. The clients of a process share
// the pool and the list of entries, so both threads write through one client, or each through its
// own.
TEST_F(TabletCacheTest, TablesOfTheSameKeysNeverShareATabletWhileMadeAgain) {
  const auto limit = std::exchange(Settings().TabletLRUlimit, 3);
  const std::vector<std::string> splits = {"k1", "k2", "k3"};
  const std::vector<std::string> keys = {"k0", "k1", "k15", "k2", "k3", "k9"};
  constexpr int kRounds = 100;
  struct Writer {
    std::string path;
    int remakeEvery;  // Rounds.
    int lastRemade = 0;
  };
  std::unique_ptr<TulmClient> other = Connect();

  for (TulmClient* second : {client_.get(), other.get()}) {
    const char* const clients = second == client_.get() ? "one client" : "two clients";
    SCOPED_TRACE(clients);
    Writer writers[] = {{.path = "/t6", .remakeEvery = 1}, {.path = "/t7", .remakeEvery = 3}};
    for (const Writer& writer : writers) {
      cluster_.MakeTable(writer.path, {.splitKeys = splits, .families = {{.name = "cf"}}});
    }

    // A round on a table made again finds every cell absent, after the handle of the dropped
    // table has failed once and the path has opened the new one; any other round finds the cells
    // of the round before. Now and then the cached tablets are dropped under the handle, or the
    // handle is closed and the table opened again.
    const auto write = [&](TulmClient& client, Writer& writer) {
      SCOPED_TRACE(std::string(clients) + ", " + writer.path);
      InodeRef table = OpenTable(client, writer.path);
      ASSERT_TRUE(table);
      std::string last;
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0 && round % writer.remakeEvery == 0) {
          const Fid made = cluster_.RecreateTable(writer.path);
          writer.lastRemade = round;
          bool executed = true;
          const int err = CheckAndPut(client, *table, keys[0], nullptr, "stale", 1, &executed);
          EXPECT_EQ(std::abs(err), ESTALE);
          EXPECT_FALSE(executed);
          client.DeletePathFromCache(writer.path);
          table = OpenTable(client, writer.path);
          ASSERT_TRUE(table);
          ASSERT_EQ(table->primaryFid(), made);
          last.clear();
        }
        const std::string value = writer.path.substr(1) + "." + std::to_string(round);
        for (const std::string& key : keys) {
          bool executed = false;
          EXPECT_EQ(CheckAndPut(client, *table, key, last.empty() ? nullptr : &last, value,
                                round + 1, &executed),
                    0)
              << key;
          EXPECT_TRUE(executed) << key;
        }
        last = value;
        if (round % 3 == 1) client.InvalidateInodeForced(table->primaryFid());
        if (round % 4 == 2) {
          EXPECT_EQ(client.Close(std::move(table)), 0);
          table = OpenTable(client, writer.path);
          ASSERT_TRUE(table);
        }
      }
    };
    std::thread first([&] { write(*client_, writers[0]); });
    std::thread next([&] { write(*second, writers[1]); });
    first.join();
    next.join();

    // A cell is "KEY FAMILY:QUALIFIER@TIME=VALUE", and its time the round that wrote it plus one.
    for (const Writer& writer : writers) {
      SCOPED_TRACE(writer.path);
      for (const std::string& cell : StoredValues(writer.path)) {
        EXPECT_THAT(cell, testing::HasSubstr("=" + writer.path.substr(1) + ".")) << cell;
        const size_t at = cell.find('@');
        ASSERT_NE(at, std::string::npos) << cell;
        EXPECT_GT(std::stoi(cell.substr(at + 1)), writer.lastRemade) << cell;
      }
      EXPECT_EQ(StoredKeys(writer.path), keys);
      cluster_.Remove(writer.path);
    }
  }
  Settings().TabletLRUlimit = limit;
}

}  // namespace
}  // namespace vesk::fs
