#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/string_printf.h"
#include "client/inode_table.h"
#include "dbserver_tablets.pb.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testing::UnorderedElementsAre;

// A document table whose listing comes in another order than that of the ids.
class JsonSchemaTest : public AdminTest {
 protected:
  void SetUp() override {
    table_ = cluster_.MakeTable("/j", {.json = true, .clientCompression = true});
    ColumnFamilyScanResponse listing;
    listing.set_status(0);
    listing.set_version(7);
    // Ids arrive as 9, 2, 5, so a result sorted by id differs from one in listing order.
    AddFamily(&listing, 9, "c", "x.c", FCT_ZLIB);
    AddFamily(&listing, 2, "a", "x.a", FCT_LZ4);
    AddFamily(&listing, 5, "b", "x.b", FCT_OFF);
    // The answer waits for the next family scan, which is why each test opens the table before it
    // does anything else that could scan.
    cluster_.AnswerNext(kFamilyScan, listing);
  }

  static void AddFamily(ColumnFamilyScanResponse* listing, int id, const char* name,
                        const char* path, FileCompressionType compression) {
    ColumnFamilyAttr* cf = listing->add_cfattrlist();
    cf->mutable_schfamily()->set_id(id);
    cf->mutable_schfamily()->set_name(name);
    cf->mutable_schfamily()->set_compression(compression);
    cf->set_jsonfamilypath(path);
  }

  Fid table_;
};

TEST_F(JsonSchemaTest, TheMapsFollowTheListing) {
  InodeRef table = OpenTable("/j");
  std::shared_ptr<const IdToJsonPath> paths;
  std::shared_ptr<const JsonPathToId> ids;
  std::shared_ptr<const SortedFamilyIds> sorted;
  ASSERT_EQ(table->GetIdtoJsonPathMap(&paths), 0);
  ASSERT_EQ(table->GetJsonPathToIdMap(&ids), 0);
  ASSERT_EQ(table->GetSortedCFIds(&sorted), 0);
  EXPECT_THAT(paths->paths, UnorderedElementsAre(Pair(9, "x.c"), Pair(2, "x.a"), Pair(5, "x.b")));
  EXPECT_THAT(ids->ids, UnorderedElementsAre(Pair("x.c", 9), Pair("x.a", 2), Pair("x.b", 5)));
  EXPECT_THAT(sorted->ids, ElementsAre(2, 5, 9));
  ASSERT_TRUE(sorted->compressionTypes.has_value());
  // Entries pair up by index with the sorted ids: 2 has LZ4, 5 has OFF and 9 has ZLIB, so sorting
  // must move both lists together.
  EXPECT_THAT(*sorted->compressionTypes, ElementsAre(FCT_LZ4, FCT_OFF, FCT_ZLIB));

  std::vector<uint32_t> order;
  table->GetSchemaFamilyIds(&order);
  EXPECT_THAT(order, ElementsAre(9, 2, 5));
  SchemaFamily family;
  EXPECT_EQ(table->GetSchemaFamily(5, &family), 0);
  EXPECT_EQ(family.name(), "b");
  // Id 4 lies between the known 2 and 5, so a search that settled for the nearest id would fail
  // here.
  EXPECT_EQ(table->GetSchemaFamily(4, &family), ENOENT);
  EXPECT_EQ(table->GetFamilyName(*client_, 2), "a");
}

TEST_F(JsonSchemaTest, ASnapshotOutlivesANewerSchema) {
  InodeRef table = OpenTable("/j");
  std::shared_ptr<const IdToJsonPath> before;
  ASSERT_EQ(table->GetIdtoJsonPathMap(&before), 0);

  // The server's own schema is older than the one the answer above made up: nothing changes.
  ASSERT_EQ(table->UpdateSchema(*client_), 0);
  std::shared_ptr<const IdToJsonPath> same;
  ASSERT_EQ(table->GetIdtoJsonPathMap(&same), 0);
  EXPECT_EQ(same, before);

  cluster_.ForgetRequests();
  ColumnFamilyAttr family;
  family.set_jsonfamilypath("y");
  // Families are added until the cluster's own version passes the made-up 7, since an older schema
  // does not replace the cached one. The path is set after each creation, so f0 gets y, f1 gets y0
  // and f2 gets y1, with no path repeated.
  for (int i = 0; Listing(table_).version() <= 7; ++i) {
    ASSERT_EQ(client_->CreateColumnFamily(table_, StringPrintf("f%d", i), family), 0);
    family.set_jsonfamilypath(StringPrintf("y%d", i));
  }
  std::shared_ptr<const IdToJsonPath> after;
  ASSERT_EQ(table->GetIdtoJsonPathMap(&after), 0);
  EXPECT_NE(after, before);
  EXPECT_EQ(before->paths.size(), 3);
  EXPECT_EQ(before->paths.at(9), "x.c");
  EXPECT_EQ(Inode::ReleaseIdtoJsonPathMap(&before), 0);
  EXPECT_EQ(before, nullptr);
}

TEST_F(JsonSchemaTest, TheSerializedSchemaIsHandedOutWhenNewer) {
  InodeRef table = OpenTable("/j");
  std::string bytes;
  // Bytes are written only when the cached version is above the one passed in: 7 against 7 leaves
  // the string empty, 6 yields the whole listing.
  table->GetSerializedSchemaBytes(7, &bytes);
  EXPECT_TRUE(bytes.empty());
  table->GetSerializedSchemaBytes(6, &bytes);
  ColumnFamilyScanResponse listing;
  ASSERT_TRUE(listing.ParseFromString(bytes));
  EXPECT_EQ(listing.version(), 7);
  EXPECT_EQ(listing.cfattrlist_size(), 3);
}

class SchemaCacheTest : public AdminTest {};

TEST_F(SchemaCacheTest, AFamilyAddedElsewhereIsFoundOnTheNextMiss) {
  const Fid fid = cluster_.MakeTable("/t", {.families = {{.name = "cf"}}});
  InodeRef table = OpenTable("/t");
  uint32_t id = 0;
  EXPECT_EQ(table->GetFamilyId(*client_, "cf", &id), 0);
  EXPECT_EQ(id, 1);

  // The family is created through a second client, so the table opened by client_ has not heard of
  // it and must miss first.
  auto other = Connect();
  ASSERT_EQ(other->CreateColumnFamily(fid, "added", ColumnFamilyAttr()), 0);
  cluster_.ForgetRequests();
  EXPECT_EQ(table->GetFamilyId(*client_, "added", &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(cluster_.Count(kFamilyScan), 1);

  EXPECT_EQ(table->GetFamilyId(*client_, "missing", &id), ENOENT);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(table->GetFamilyName(*client_, 99), std::nullopt);
  // An unknown name and an unknown id each cost one more scan, 1 + 1 + 1 = 3, because a miss may
  // only mean that the cache is old.
  EXPECT_EQ(cluster_.Count(kFamilyScan), 3);

  EXPECT_EQ(table->GetFamilyId(*client_, nullptr, &id), ENOENT);
  EXPECT_EQ(cluster_.Count(kFamilyScan), 3);
}

TEST_F(SchemaCacheTest, ATableWithoutFamiliesHasAnEmptyCache) {
  cluster_.MakeTable("/t");
  InodeRef table = OpenTable("/t");
  EXPECT_EQ(table->getNumCF(), 0);
  std::shared_ptr<const SortedFamilyIds> sorted;
  // With no families there is no snapshot at all: the getter reports ENOENT and the pointer stays
  // null, so callers must check before reading ids.
  EXPECT_EQ(table->GetSortedCFIds(&sorted), ENOENT);
  EXPECT_EQ(sorted, nullptr);
  std::shared_ptr<const IdToJsonPath> paths;
  EXPECT_EQ(table->GetIdtoJsonPathMap(&paths), ENOENT);
  uint32_t id = 7;
  EXPECT_EQ(table->GetFamilyId(*client_, "cf", &id), ENOENT);
  EXPECT_EQ(id, 0);
}

TEST_F(SchemaCacheTest, AListingWithoutRecordsGetsOneForEachFamily) {
  const Fid fid = cluster_.MakeTable("/t");
  ColumnFamilyScanResponse bare;
  bare.set_status(0);
  bare.set_version(3);
  for (const char* name : {"x", "y", "z"}) bare.add_sflist()->set_name(name);
  cluster_.AnswerNext(kFamilyScan, bare);
  const ColumnFamilyScanResponse listing = Listing(fid);
  ASSERT_EQ(listing.cfattrlist_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listing.cfattrlist(i).schfamily().name(), listing.sflist(i).name());
  }

  // Three names but one record: records are filled in only when the listing has none, so the
  // result has 1 and not 3.
  ColumnFamilyScanResponse full = bare;
  full.add_cfattrlist()->mutable_schfamily()->set_name("w");
  cluster_.AnswerNext(kFamilyScan, full);
  EXPECT_EQ(Listing(fid).cfattrlist_size(), 1);
}

TEST_F(SchemaCacheTest, ReadersKeepTheirSnapshotsWhileFamiliesAreAdded) {
  const Fid fid = cluster_.MakeTable("/j", {.json = true, .splitKeys = {"g", "p"}});
  InodeRef held = OpenTable("/j");
  std::shared_ptr<const SortedFamilyIds> old;
  ASSERT_EQ(held->GetSortedCFIds(&old), 0);
  // A copy is needed, as comparing the snapshot with itself at the end would show no change.
  const std::vector<uint32_t> oldIds = old->ids;

  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        InodeRef table;
        ASSERT_EQ(client_->OpenTable("/j", &table), 0);
        std::shared_ptr<const IdToJsonPath> paths;
        std::shared_ptr<const SortedFamilyIds> sorted;
        EXPECT_EQ(table->GetIdtoJsonPathMap(&paths), 0);
        EXPECT_EQ(table->GetSortedCFIds(&sorted), 0);
        uint32_t id = 0;
        EXPECT_EQ(table->GetFamilyId(*client_, "default", &id), 0);
        // Splits at g and p make three tablets, and each key falls in a different one.
        for (const char* key : {"a", "h", "q"}) {
          TabletEntry te;
          EXPECT_EQ(table->GetTabletEntry(*client_, key, &te), 0);
          EXPECT_TRUE(te.Covers(key)) << key;
          table->InvalidateTabletEntry(te);
        }
        client_->Close(std::move(table));
        // Each snapshot is whole by itself, whatever the table has become since.
        if (paths && sorted) {
          // The snapshots come from two calls and may be of different versions, so neither is
          // checked against the other.
          EXPECT_TRUE(std::is_sorted(sorted->ids.begin(), sorted->ids.end()));
          EXPECT_FALSE(paths->paths.empty());
        }
      }
    });
  }
  ColumnFamilyAttr family;
  for (int i = 0; i < 20; ++i) {
    family.set_jsonfamilypath(StringPrintf("f%d", i));
    EXPECT_EQ(client_->CreateColumnFamily(fid, StringPrintf("f%d", i), family), 0);
  }
  // Must come before the joins, as the readers loop until it is set.
  done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(old->ids, oldIds);
  // The default family plus the 20 added ones.
  EXPECT_EQ(held->getNumCF(), 21);
}

}  // namespace
}  // namespace vesk::fs
