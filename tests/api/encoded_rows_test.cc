// Rows that arrive already encoded: they reach their tablets byte for byte, as replication,
// flushed by stream id, each told of its flush once; refused rows are told at once or never.

#include "api/posix/encoded_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/posix/registry.h"
#include "base/program_id.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "data/inode_plus.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "support/row_bytes.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr test::Procedure kPut = {ProgramId::DBServer, PutProc};

// What a row's callback was told.
struct Told {
  static void Callback(void* arg, int err) {
    auto* told = static_cast<Told*>(arg);
    told->err = err;
    told->calls.fetch_add(1);
  }
  std::atomic<int> calls = 0;
  std::atomic<int> err = -1;
};

// A row of family 1 with one cell, encoded as a put carries it, with the caller's lengths.
struct EncodedRow {
  explicit EncodedRow(const std::string& key, const std::string& value = "v")
      : bytes(key + test::Cell("q", 5, value)) {
    crow.set_compressedkeylength(key.size());
    crow.set_keylength(key.size());
    crow.set_payloadlength(bytes.size());
    crow.set_crc(test::CheckWord(bytes));
    FamilyValueIndex* family = crow.add_families();
    family->set_id(1);
    family->set_length(bytes.size() - key.size());
    iov[0] = {bytes.data(), key.size()};
    iov[1] = {bytes.data() + key.size(), bytes.size() - key.size()};
  }

  MultiPutOne one() { return {&crow, iov, 2, Told::Callback, &told}; }

  std::string bytes;
  CompressedRow crow;
  iovec iov[2];
  Told told;
};

class EncodedRowsTest : public testing::Test {
 protected:
  // A second cluster must be known before the first client connects, which reads the list.
  explicit EncodedRowsTest(bool secondCluster = false) {
    cluster_.MakeTable("/t", {.splitKeys = {"m"}, .families = {{.name = "cf"}}});
    if (secondCluster)
      other_ = std::make_unique<test::Cluster>(cluster_, test::ClusterOptions{.name = "c2"});
    client_ = posix::connectCluster("default", 0, /*newInstance=*/false);
  }

  std::unique_ptr<InodePlus> Open(const char* path, int* err) {
    return std::unique_ptr<InodePlus>(OpenTable(client_, path, err));
  }

  std::vector<std::string> Keys(const test::Cluster& cluster, const std::string& path) {
    std::vector<std::string> keys;
    for (const auto& row : cluster.RowsOf(path)) keys.push_back(row.at(0));
    return keys;
  }

  test::Cluster cluster_;
  std::unique_ptr<test::Cluster> other_;
  TulmClient* client_ = nullptr;
};

TEST_F(EncodedRowsTest, AFlushOfOneStreamWritesOnlyItsRowsUnchanged) {
  int err = -1;
  auto table = Open("/t", &err);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(err, 0);
  EncodedRow a1("a1"), a2("a2"), n1("n1");
  for (EncodedRow* row : {&a1, &a2}) {
    ASSERT_EQ(
        PutRow(client_, table.get(), 1, &row->crow, row->iov, 2, false, Told::Callback, &row->told),
        0);
  }
  ASSERT_EQ(PutRow(client_, table.get(), 2, &n1.crow, n1.iov, 2, /*fakePut=*/true, Told::Callback,
                   &n1.told),
            0);

  ASSERT_EQ(Flush(client_, table.get(), 1), 0);
  EXPECT_EQ(a1.told.calls, 1);
  EXPECT_EQ(a1.told.err, 0);
  EXPECT_EQ(a2.told.calls, 1);
  EXPECT_EQ(n1.told.calls, 0);
  EXPECT_THAT(Keys(cluster_, "/t"), ElementsAre("a1", "a2"));
  const std::vector<test::Request> puts = cluster_.Requests(kPut);
  ASSERT_EQ(puts.size(), 1U);
  EXPECT_TRUE(puts[0].isReplOp);
  // On a secure cluster the bytes travel sealed; the rows read back show them unchanged there.
  if (!cluster_.secure()) {
    EXPECT_EQ(puts[0].data, a1.bytes + a2.bytes);
  }

  ASSERT_EQ(Flush(client_, table.get(), 2), 0);
  EXPECT_EQ(n1.told.calls, 1);
  EXPECT_THAT(Keys(cluster_, "/t"), ElementsAre("a1", "a2", "n1"));
  if (!cluster_.secure()) {
    EXPECT_EQ(cluster_.Requests(kPut).back().data, n1.bytes);
  }
  EXPECT_EQ(a1.told.calls, 1);
}

TEST_F(EncodedRowsTest, RowsWhoseLengthsDoNotDescribeTheirBytesAreRefusedWithoutACallback) {
  int err = -1;
  auto table = Open("/t", &err);
  ASSERT_NE(table, nullptr);
  struct Case {
    const char* name;
    void (*spoil)(EncodedRow&);
  };
  const Case cases[] = {
      {"no bytes", [](EncodedRow& r) { r.crow.set_payloadlength(0); }},
      {"fewer bytes than the iovecs", [](EncodedRow& r) { r.crow.set_payloadlength(4); }},
      {"more bytes than the iovecs",
       [](EncodedRow& r) { r.crow.set_payloadlength(r.bytes.size() + 1); }},
      {"a key beyond the first iovec", [](EncodedRow& r) { r.crow.set_compressedkeylength(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedRow row("k1");
    c.spoil(row);
    EXPECT_EQ(
        PutRow(client_, table.get(), 1, &row.crow, row.iov, 2, false, Told::Callback, &row.told),
        EINVAL);
    EXPECT_EQ(row.told.calls, 0);
  }
  EXPECT_EQ(Flush(client_, table.get(), 1), 0);
  EXPECT_EQ(cluster_.Count(kPut), 0U);
}

TEST_F(EncodedRowsTest, AMultiPutStopsAtARowOfNoBytesAndTellsItAndTheRest) {
  int err = -1;
  auto table = Open("/t", &err);
  ASSERT_NE(table, nullptr);
  EncodedRow first("b1"), empty("b2"), third("b3");
  empty.crow.set_payloadlength(0);
  MultiPutOne list[] = {first.one(), empty.one(), third.one()};
  EXPECT_EQ(PutMultiRows(client_, table.get(), 7, list, 3, false), EINVAL);
  EXPECT_EQ(first.told.calls, 0);
  EXPECT_EQ(empty.told.calls, 1);
  EXPECT_EQ(empty.told.err, EINVAL);
  EXPECT_EQ(third.told.calls, 1);
  EXPECT_EQ(third.told.err, EINVAL);

  ASSERT_EQ(Flush(client_, table.get(), 7), 0);
  EXPECT_EQ(first.told.calls, 1);
  EXPECT_EQ(first.told.err, 0);
  EXPECT_EQ(empty.told.calls, 1);
  EXPECT_EQ(third.told.calls, 1);
  EXPECT_THAT(Keys(cluster_, "/t"), ElementsAre("b1"));
  EXPECT_EQ(PutMultiRows(client_, table.get(), 7, list, 0, false), 0);
}

class TwoClusterRowsTest : public EncodedRowsTest {
 protected:
  TwoClusterRowsTest() : EncodedRowsTest(/*secondCluster=*/true) {}
};

TEST_F(TwoClusterRowsTest, ATableBehindALinkIsWrittenInItsOwnCluster) {
  test::Cluster& other = *other_;
  other.MakeTable("/far/t", {.families = {{.name = "cf"}}});
  cluster_.MakeSymlink("/link", "/vesk/c2/far");
  int err = -1;
  auto table = Open("/link/t", &err);
  EXPECT_EQ(err, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table->client(), client_);

  // The schema calls ask the table's own cluster, as the puts do.
  ColumnFamilyScanResponse families;
  ASSERT_EQ(ListColumnFamily(client_, table.get(), &families), 0);
  ASSERT_EQ(families.sflist_size(), 1);
  EXPECT_EQ(families.sflist(0).name(), "cf");
  GetTableSchemaResponse schema;
  ASSERT_EQ(GetTableAttr(client_, table.get(), &schema), 0);
  EXPECT_EQ(*GetPrimaryFid(table.get()), other.FidOf("/far/t"));

  EncodedRow row("far");
  ASSERT_EQ(
      PutRow(client_, table.get(), 3, &row.crow, row.iov, 2, false, Told::Callback, &row.told), 0);
  ASSERT_EQ(Flush(client_, table.get(), 3), 0);
  EXPECT_EQ(row.told.calls, 1);
  EXPECT_EQ(row.told.err, 0);
  EXPECT_THAT(Keys(other, "/far/t"), ElementsAre("far"));
  EXPECT_EQ(cluster_.Count(kPut), 0U);
  EXPECT_EQ(other.Count(kPut), 1U);

  EXPECT_EQ(Open("/missing", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace vesk::fs
