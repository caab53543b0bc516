#include <string>
#include <vector>

#include "base/string_printf.h"
#include "client/inode_table.h"
#include "dbserver_tablets.pb.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

// Wraps pre-split creation with fixed defaults, under the volume's root unless a parent is given.
// The last argument, -1, leaves the audit setting out of the request.
class TableCreateTest : public AdminTest {
 protected:
  int CreatePreSplit(std::string_view name, const std::vector<std::string>& keys, Fid* fid,
                     const Fid* parent = nullptr) {
    const std::vector<StringRef> refs(keys.begin(), keys.end());
    return client_->CreatePreSplitTableRPC(name, parent != nullptr ? *parent : root_, nullptr, 0644,
                                           nullptr, nullptr, refs, fid, -1);
  }

  // Zero padding makes byte order follow number order, as split keys must ascend. That holds up to
  // 1000 keys: "k1000" would sort before "k999".
  static std::vector<std::string> Keys(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(StringPrintf("k%03d", i));
    return keys;
  }
};

TEST_F(TableCreateTest, APreSplitTableChainsItsTabletsAndIsLinkedLast) {
  // 119 keys cut the key space into 120 tablets. The first comes with the table and ends at
  // "k000"; the other 119 are crafted one by one.
  const std::vector<std::string> keys = Keys(119);
  Fid fid;
  ASSERT_EQ(CreatePreSplit("t", keys, &fid), 0);
  EXPECT_EQ(fid, cluster_.FidOf("/t"));

  const std::vector<test::Tablet> tablets = cluster_.TabletsOf("/t");
  ASSERT_EQ(tablets.size(), 120);
  EXPECT_EQ(tablets.front().start, "");
  EXPECT_EQ(tablets.back().end, "");
  // Neighbours share a boundary: tablet 1 starts at keys[0], "k000", where tablet 0 ends.
  for (size_t i = 1; i < tablets.size(); ++i) {
    EXPECT_EQ(tablets[i].start, keys[i - 1]);
    EXPECT_EQ(tablets[i - 1].end, keys[i - 1]);
    EXPECT_EQ(tablets[i].prevCid, tablets[i - 1].fid.cid) << i;
  }

  const auto crafts = cluster_.Requests(kTabletCraft);
  const auto links = cluster_.Requests(kDirConnect);
  ASSERT_EQ(crafts.size(), 119);
  ASSERT_EQ(links.size(), 1);
  // The link goes last so that nobody can open the table by name while tablets are still missing.
  EXPECT_GT(links.front().arrival, crafts.back().arrival);
  const auto created = cluster_.Last<TableCreateRequest>(kTableCreate);
  EXPECT_TRUE(created.skipdirconnect());
  EXPECT_FALSE(created.has_name());
  EXPECT_EQ(created.endkeyforinitialtablet(), "k000");

  // Each boundary key is found in the tablet that starts there.
  InodeRef table = OpenTable("/t");
  for (size_t i = 1; i < tablets.size(); ++i) {
    EXPECT_EQ(TabletOf(*table, keys[i - 1]).fid, tablets[i].fid) << keys[i - 1];
  }

  // The refresh lists the tablets 50 at a time, each page from where the last one ended.
  cluster_.ForgetRequests();
  client_->RefreshSchemaOnAllTablets(*table, Listing(fid).version());
  const auto pages = cluster_.Messages<TabletLookupRequest>(kTabletLookup);
  // 120 tablets make pages of 50, 50 and 20. Tablet 49 ends at keys[49], so the second page starts
  // from "k049", and the third likewise from "k099".
  ASSERT_EQ(pages.size(), 3);
  EXPECT_EQ(pages[0].key(), "");
  EXPECT_EQ(pages[1].key(), "k049");
  EXPECT_EQ(pages[2].key(), "k099");
  for (const auto& page : pages) EXPECT_EQ(page.numfids(), 50);
  const auto refreshes = cluster_.Requests(kSchemaRefresh);
  EXPECT_EQ(refreshes.size(), 120);
  for (const auto& refresh : refreshes) EXPECT_EQ(refresh.status, 0);
}

TEST_F(TableCreateTest, SplitKeysThatDoNotAscendAreRefusedWithNothingSent) {
  // A duplicate, a prefix after the longer key, a descending pair, and a list whose first pair is
  // fine but whose second is not.
  const std::vector<std::vector<std::string>> refused = {
      {"a", "a"}, {"ab", "a"}, {"b", "a"}, {"a", "c", "b"}};
  for (const auto& keys : refused) {
    cluster_.ForgetRequests();
    // A recognisable value, to show that a refused call does not write its output.
    Fid fid{7, 7, 7};
    EXPECT_EQ(CreatePreSplit("t", keys, &fid), EINVAL) << keys[1];
    EXPECT_EQ(cluster_.Count(), 0);
    EXPECT_EQ(fid, (Fid{7, 7, 7}));
  }
  Fid fid;
  // A prefix before the longer key does ascend, so this is the accepted twin of {"ab", "a"}.
  EXPECT_EQ(CreatePreSplit("prefix", {"a", "ab"}, &fid), 0);
  EXPECT_EQ(cluster_.TabletsOf("/prefix").size(), 3);
}

TEST_F(TableCreateTest, AFailingTabletLeavesTheTableUnlinked) {
  // Two crafts pass and the third fails. Five keys need five crafts, so a count of 3 shows that
  // the work stops at the first error.
  cluster_.FailNext(kTabletCraft, EACCES, {1, /*after=*/2});
  Fid fid{7, 7, 7};
  EXPECT_EQ(CreatePreSplit("t", {"a", "b", "c", "d", "e"}, &fid), EACCES);
  EXPECT_EQ(fid, (Fid{7, 7, 7}));
  EXPECT_FALSE(cluster_.Exists("/t"));
  EXPECT_EQ(cluster_.Count(kTabletCraft), 3);
  EXPECT_EQ(cluster_.Count(kDirConnect), 0);
}

TEST_F(TableCreateTest, WithoutSplitKeysOneTabletCoversAllKeys) {
  Fid fid;
  ASSERT_EQ(CreatePreSplit("t", {}, &fid), 0);
  EXPECT_EQ(cluster_.TabletsOf("/t").size(), 1);
  // With no end key the first tablet stays open to the end of the key space.
  EXPECT_FALSE(cluster_.Last<TableCreateRequest>(kTableCreate).has_endkeyforinitialtablet());
  EXPECT_EQ(cluster_.Count(kTabletCraft), 0);
  // Even with a single tablet this call links the table by a request of its own, unlike
  // CreateTableRPC.
  EXPECT_EQ(cluster_.Count(kDirConnect), 1);
  EXPECT_EQ(fid, cluster_.FidOf("/t"));
}

TEST_F(TableCreateTest, AOneTabletTableIsLinkedByTheServer) {
  TableAttr attr;
  attr.set_json(true);
  Fid fid;
  ASSERT_EQ(client_->CreateTableRPC("one", root_, nullptr, 0640, &attr, nullptr, &fid, -1), 0);
  EXPECT_EQ(fid, cluster_.FidOf("/one"));
  // The mask drops the file type bits, which leaves the permissions.
  EXPECT_EQ(cluster_.Stat("/one").mode & 0777, 0640);
  EXPECT_EQ(cluster_.TabletsOf("/one").size(), 1);
  const auto request = cluster_.Last<TableCreateRequest>(kTableCreate);
  // Sending the name is what lets the server make the link, so no separate one follows.
  EXPECT_EQ(request.name(), "one");
  EXPECT_TRUE(request.tattr().json());
  EXPECT_EQ(cluster_.Count(kDirConnect), 0);

  Fid again{7, 7, 7};
  EXPECT_EQ(client_->CreateTableRPC("one", root_, nullptr, 0640, nullptr, nullptr, &again, -1),
            EEXIST);
  EXPECT_EQ(again, (Fid{7, 7, 7}));
}

TEST_F(TableCreateTest, TheAuditValueSetsAuditOnlyWhenItIsNotMinusOne) {
  struct Row {
    int auditValue;
    std::optional<bool> audit;
  };
  // Only 1 turns audit on; 0 and 2 both send an explicit false, and -1 sends nothing.
  const Row rows[] = {{-1, {}}, {1, true}, {0, false}, {2, false}};
  for (const Row& row : rows) {
    Fid fid;
    // Adding 1 gives each row its own name without a minus sign: -1 becomes "t0" and 2 becomes
    // "t3".
    const std::string name = StringPrintf("t%d", row.auditValue + 1);
    ASSERT_EQ(
        client_->CreateTableRPC(name, root_, nullptr, 0644, nullptr, nullptr, &fid, row.auditValue),
        0);
    const SetattrMsg sattr = cluster_.Last<TableCreateRequest>(kTableCreate).sattr();
    // An unset audit also reads as false, so this check is what tells -1 from 0.
    EXPECT_EQ(sattr.has_audit(), row.audit.has_value()) << row.auditValue;
    EXPECT_EQ(sattr.audit(), row.audit.value_or(false)) << row.auditValue;
  }
}

TEST_F(TableCreateTest, NoServerForTheParentGivesTheLookupErrorNegated) {
  Fid nowhere = root_;
  // A container that the cluster does not have, so the lookup fails before any table request can
  // be sent.
  nowhere.cid = 424242;
  Fid fid;
  EXPECT_EQ(client_->CreateTableRPC("t", nowhere, nullptr, 0644, nullptr, nullptr, &fid, -1),
            -ENOENT);
  EXPECT_EQ(CreatePreSplit("t", {"a"}, &fid, &nowhere), -ENOENT);
}

}  // namespace
}  // namespace vesk::fs
