#include <memory>
#include <string>

#include "base/string_printf.h"
#include "client/inode_table.h"
#include "dbserver_tablets.pb.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

class TableOpenTest : public AdminTest {
 protected:
  int OpenError(std::string_view path) {
    InodeRef table;
    const int err = client_->OpenTable(path, &table);
    EXPECT_EQ(table.get(), nullptr);
    return err;
  }
};

TEST_F(TableOpenTest, OnlyATableOpens) {
  cluster_.MakeDirectory("/dir");
  cluster_.WriteFile("/file", "bytes");
  cluster_.MakeKvStore("/store", UintKey);
  for (const char* path : {"/dir", "/file", "/store"}) {
    cluster_.ForgetRequests();
    EXPECT_EQ(OpenError(path), EINVAL) << path;
    EXPECT_EQ(cluster_.Count(kAnyTableCall), 0) << path;
  }
  EXPECT_EQ(OpenError("/missing"), ENOENT);

  const Fid fid = cluster_.MakeTable("/t", {.families = {{.name = "cf"}}});
  InodeRef table = OpenTable("/t");
  EXPECT_EQ(table->primaryFid(), fid);
  EXPECT_EQ(table->name(), "/t");
  EXPECT_EQ(table->getNumCF(), 1);
}

TEST_F(TableOpenTest, AStaleCachedPathIsWalkedOnceMore) {
  cluster_.MakeTable("/t", {.families = {{.name = "cf"}}});
  const Fid first = OpenTable("/t")->primaryFid();
  const Fid second = cluster_.RecreateTable("/t");
  ASSERT_NE(first, second);
  // The path stays cached, but its inode, with the attributes that would hide the change, is gone.
  client_->itab().Invalidate(first, /*force=*/false);
  cluster_.ForgetRequests();
  EXPECT_EQ(OpenTable("/t")->primaryFid(), second);
  EXPECT_EQ(cluster_.Count(GetattrProc), 1);

  // Once only: a walk that meets a stale object again gives up.
  client_->itab().Invalidate(second, /*force=*/false);
  cluster_.RecreateTable("/t");
  cluster_.FailNext(PathWalkPlusProc, ESTALE, test::kAlways);
  EXPECT_EQ(OpenError("/t"), ESTALE);
  EXPECT_EQ(cluster_.Count(GetattrProc), 2);
}

// Made again behind this client, a table keeps its old fid in the path cache, and its attributes
// stay fresh in the inode cache while somebody holds it open or has just read them: only the
// schema load meets the stale object.
TEST_F(TableOpenTest, ATableMadeAgainBehindTheClientOpensAtOnce) {
  cluster_.MakeTable("/t", {.families = {{.name = "cf"}}});
  for (const bool heldOpen : {true, false}) {
    InodeRef old = OpenTable("/t");
    const Fid first = old->primaryFid();
    if (!heldOpen) {
      old.reset();
      TulmClntFileAttr fattr;
      ASSERT_EQ(client_->GetAttr(first, &fattr), 0);
    }
    const Fid second = cluster_.RecreateTable("/t");
    cluster_.ForgetRequests();
    EXPECT_EQ(OpenTable("/t")->primaryFid(), second) << heldOpen;
    EXPECT_EQ(cluster_.Count(kFamilyScan), 2) << heldOpen;
  }

  // Once only: a table that stays stale gives up after the second schema load.
  cluster_.FailNext(kFamilyScan, ESTALE, test::kAlways);
  cluster_.ForgetRequests();
  EXPECT_EQ(OpenError("/t"), ESTALE);
  EXPECT_EQ(cluster_.Count(kFamilyScan), 2);
}

TEST_F(TableOpenTest, ASchemaThatCannotBeReadFailsTheOpen) {
  cluster_.MakeTable("/t", {.json = true});
  cluster_.FailNext(kFamilyScan, EACCES);
  EXPECT_EQ(OpenError("/t"), EACCES);

  // Without the table's kind the maps of a document table cannot be built.
  cluster_.FailNext(kTableSchema, EACCES);
  EXPECT_EQ(OpenError("/t"), EACCES);

  InodeRef table = OpenTable("/t");
  std::shared_ptr<const IdToJsonPath> paths;
  EXPECT_EQ(table->GetIdtoJsonPathMap(&paths), 0);
}

TEST_F(TableOpenTest, ALongPathIsCutForTheTableName) {
  std::string path;
  while (path.size() < 300) path += "/" + std::string(60, 'd');
  path += "/t";
  cluster_.MakeTable(path);
  EXPECT_EQ(OpenTable(path)->name(), path.substr(0, 254));
}

}  // namespace
}  // namespace vesk::fs
