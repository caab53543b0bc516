#include <string>
#include <utility>
#include <vector>

#include "base/string_printf.h"
#include "client/inode_table.h"
#include "dbserver_tablets.pb.h"
#include "location/cid_cache.h"
#include "radi.pb.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

class TableAdminTest : public AdminTest {
 protected:
  void SetUp() override {
    table_ = cluster_.MakeTable("/t", {.splitKeys = {"m"}, .families = {{.name = "cf"}}});
  }

  Fid FirstTablet() { return cluster_.TabletsOf("/t").front().fid; }

  // "/wide", split at "k00" to "k69" into more tablets than one listing page holds, opened; and
  // the schema version that a refresh of its tablets asks for.
  std::pair<InodeRef, uint64_t> OpenWideTable() {
    std::vector<std::string> keys;
    for (int i = 0; i < 70; ++i) keys.push_back(StringPrintf("k%02d", i));
    const Fid fid = cluster_.MakeTable("/wide", {.splitKeys = keys});
    InodeRef table = OpenTable("/wide");
    return {std::move(table), Listing(fid).version()};
  }

  Fid table_;
};

TEST_F(TableAdminTest, FamilyChangesReachAnOpenTable) {
  InodeRef table = OpenTable("/t");
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_maxversions(3);
  family.mutable_schfamily()->set_name("ignored");
  ASSERT_EQ(client_->CreateColumnFamily(table_, "more", family), 0);
  const auto created = cluster_.Last<ColumnFamilyCreateRequest>(kFamilyCreate);
  EXPECT_EQ(created.schfamily().name(), "more");
  EXPECT_EQ(created.cfattr().schfamily().name(), "more");
  EXPECT_EQ(created.schfamily().maxversions(), 3);
  EXPECT_EQ(table->getNumCF(), 2);

  uint32_t id = 0;
  ASSERT_EQ(table->GetFamilyId(*client_, "more", &id), 0);
  family.mutable_schfamily()->set_id(id);
  family.mutable_schfamily()->set_name("more");
  family.mutable_schfamily()->set_maxversions(5);
  ASSERT_EQ(client_->ModifyColumnFamily(table_, "more", family), 0);
  SchemaFamily cached;
  ASSERT_EQ(table->GetSchemaFamily(id, &cached), 0);
  EXPECT_EQ(cached.maxversions(), 5);

  ASSERT_EQ(client_->DeleteColumnFamily(table_, "more"), 0);
  EXPECT_EQ(table->getNumCF(), 1);
  EXPECT_EQ(client_->DeleteColumnFamily(table_, "more"), ENOENT);
}

TEST_F(TableAdminTest, TooManyFamiliesAreRefusedAsInvalid) {
  cluster_.FailNext(kFamilyCreate, E2BIG);
  EXPECT_EQ(client_->CreateColumnFamily(table_, "one-too-many", ColumnFamilyAttr()), EINVAL);
}

TEST_F(TableAdminTest, AttributesChangeAndComeBackFromAReplica) {
  TableAttr attr;
  attr.set_regionsizemb(512);
  TableAces emptyAces;
  uint64_t before = 0, after = 0;
  ASSERT_EQ(client_->ModifyTableAttr(table_, nullptr, nullptr, false, &before), 0);
  ASSERT_EQ(client_->ModifyTableAttr(table_, &attr, &emptyAces, true, &after), 0);
  EXPECT_GT(after, before);
  const auto sent = cluster_.Last<AttrModifyRequest>(kAttrModify);
  EXPECT_FALSE(sent.has_tableaces());
  EXPECT_TRUE(sent.genuuid());

  cluster_.ForgetRequests();
  EXPECT_EQ(client_->ModifyTableAttr(table_, &attr, nullptr, false, nullptr), EINVAL);
  EXPECT_EQ(cluster_.Count(), 0);

  TableAttr json;
  json.set_json(true);
  EXPECT_EQ(client_->ModifyTableAttr(table_, &json, nullptr, false, &after), EOPNOTSUPP);

  // Stopping the master shows that any replica answers.
  cluster_.MasterOf(table_.cid).Stop();
  GetTableSchemaResponse schema;
  ASSERT_EQ(client_->GetTableAttr(table_, false, &schema), 0);
  EXPECT_EQ(schema.attr().regionsizemb(), 512);
  const auto asked = cluster_.Last<GetTableSchemaRequest>(kTableSchema);
  EXPECT_TRUE(asked.wantattr() && asked.wantaces() && !asked.wantcfs());
}

TEST_F(TableAdminTest, ASplitOfATinyTabletMayCountAsDone) {
  struct Row {
    bool ignore;
    bool tooSmall;  // Whether the server says so.
    int expected;
  };
  const Row rows[] = {{true, true, 0}, {false, true, EINVAL}, {true, false, EINVAL}};
  for (const Row& row : rows) {
    if (!row.tooSmall) cluster_.FailNext(kTabletSplit, EINVAL);
    EXPECT_EQ(client_->SplitTableRegion(FirstTablet(), row.ignore), row.expected)
        << row.ignore << row.tooSmall;
  }
  EXPECT_EQ(cluster_.TabletsOf("/t").size(), 2);
}

TEST_F(TableAdminTest, TabletsAreCompactedMergedAndMeasured) {
  cluster_.ForgetRequests();
  EXPECT_EQ(client_->PackTableRegion(FirstTablet(), 8), EINVAL);
  EXPECT_EQ(client_->PackTableRegion(FirstTablet(), -1), EINVAL);
  EXPECT_EQ(cluster_.Count(), 0);
  EXPECT_EQ(client_->PackTableRegion(FirstTablet(), ForcedCompactionTTL), 0);
  EXPECT_EQ(cluster_.Last<TabletCompactRequest>(kTabletCompact).type(), ForcedCompactionTTL);

  TabletStatResponse stat;
  EXPECT_EQ(client_->TabletStat(FirstTablet(), &stat), 0);
  EXPECT_TRUE(stat.has_usage());

  EXPECT_EQ(client_->MergeTableRegion(FirstTablet()), 0);
  EXPECT_EQ(cluster_.TabletsOf("/t").size(), 1);
  EXPECT_EQ(client_->TabletStat(Fid{table_.cid, 999, 999}, &stat), ESTALE);
}

// A copy of a split or a merge would split or merge again what the first made: one whose reply is
// lost is not sent again, and ends ETIMEDOUT, its outcome not known.
TEST_F(TableAdminTest, ASplitOrMergeWhoseReplyIsLostIsNotMadeTwice) {
  InodeRef table = OpenTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}},
                         {"b", {{1, Cell("c", 1, "2")}}},
                         {"c", {{1, Cell("c", 1, "3")}}},
                         {"d", {{1, Cell("c", 1, "4")}}}}),
            0);
  test::Fault split = cluster_.DropNextReply(kTabletSplit);
  EXPECT_EQ(client_->SplitTableRegion(FirstTablet(), false), ETIMEDOUT);
  EXPECT_EQ(split.hits(), 1);
  EXPECT_EQ(cluster_.TabletsOf("/t").size(), 3);

  test::Fault merged = cluster_.DropNextReply(TableCall(TabletMergeProc));
  EXPECT_EQ(client_->MergeTableRegion(FirstTablet()), ETIMEDOUT);
  EXPECT_EQ(merged.hits(), 1);
  EXPECT_EQ(cluster_.TabletsOf("/t").size(), 2);
}

TEST_F(TableAdminTest, AServerThatLacksTheCallEndsItAtOnce) {
  cluster_.RejectNext(kFamilyScan);
  ColumnFamilyScanResponse listing;
  EXPECT_EQ(client_->ListColumnFamily(table_, false, &listing), ENOSYS);
  EXPECT_EQ(cluster_.Count(kFamilyScan), 1);

  Fid nowhere = table_;
  nowhere.cid = 424242;
  EXPECT_EQ(client_->ListColumnFamily(nowhere, false, &listing), -ENOENT);
  EXPECT_EQ(client_->SchemaRefresh(nowhere, 1), -ENOENT);
}

TEST_F(TableAdminTest, AMirrorWithoutAMasterIsAskedThroughAReplica) {
  radi::ContainerLookupResponse crafted;
  const uint32_t cids[] = {table_.cid};
  ASSERT_EQ(client_->getContainerInfo(cids, &crafted), 0);
  ASSERT_EQ(crafted.containers_size(), 1);
  crafted.mutable_containers(0)->clear_mserver();
  crafted.mutable_containers(0)->set_mirrorcontainer(static_cast<int32_t>(table_.cid));
  cluster_.AnswerNext(radi::ContainerLookupProc, crafted, test::kAlways);
  client_->cidCache().RemoveEntryForCid(table_.cid);

  // The listing that an open needs comes from a replica, with the families in it.
  cluster_.ForgetRequests();
  ColumnFamilyScanResponse listing;
  ASSERT_EQ(client_->ListColumnFamily(table_, false, &listing), 0);
  ASSERT_EQ(listing.cfattrlist_size(), 1);
  EXPECT_EQ(listing.cfattrlist(0).schfamily().name(), "cf");
  EXPECT_EQ(cluster_.Count(kFamilyScan), 1);
  // A change, too, goes to the replica rather than pass for done with nothing sent.
  uint64_t vn = 0;
  TableAttr attr;
  EXPECT_EQ(client_->ModifyTableAttr(table_, &attr, nullptr, false, &vn), 0);
  EXPECT_EQ(cluster_.Count(kAttrModify), 1);
  EXPECT_NE(vn, 0);
}

TEST_F(TableAdminTest, TheRefreshWalkEndsQuietlyWhenAPageFails) {
  const auto [table, version] = OpenWideTable();
  cluster_.ForgetRequests();
  cluster_.FailNext(kTabletLookup, EACCES, {1, /*after=*/1});
  client_->RefreshSchemaOnAllTablets(*table, version);
  EXPECT_EQ(cluster_.Count(kSchemaRefresh), 50);
  EXPECT_EQ(cluster_.Count(kTabletLookup), 2);
}

// A listing page whose last tablet ends at or before the key that the page was asked from would
// send the walk round the same page for ever: the walk ends there.
TEST_F(TableAdminTest, TheRefreshWalkEndsAtAPageThatDoesNotMoveOn) {
  const auto [table, version] = OpenWideTable();
  const std::vector<test::Tablet> tablets = cluster_.TabletsOf("/wide");
  // The first page ends at "k49", where the second starts.
  for (const char* end : {"k49", "k10"}) {
    SCOPED_TRACE(end);
    TabletLookupResponse crafted;
    crafted.set_status(0);
    TabletDesc* desc = crafted.add_desc();
    tablets[49].fid.CopyTo(desc->mutable_fid());
    desc->set_startkey("k48");
    desc->set_endkey(end);
    cluster_.ForgetRequests();
    // Truthful pages follow, so that a walk that asks again still ends.
    cluster_.AnswerNext(kTabletLookup, crafted, {3, /*after=*/1});
    client_->RefreshSchemaOnAllTablets(*table, version);
    EXPECT_EQ(cluster_.Count(kTabletLookup), 2);
    EXPECT_EQ(cluster_.Count(kSchemaRefresh), 51);
    cluster_.ClearFaults();
  }
}

}  // namespace
}  // namespace vesk::fs
