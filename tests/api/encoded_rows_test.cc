// Rows that arrive already encoded: they reach their tablets byte for byte, as replication,
// flushed by stream id, each told of its flush once; refused rows are told at once or never.

#include "api/posix/encoded_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/posix/registry.h"
#include "base/program_id.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "data/inode_plus.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "support/row_bytes.h"
#include "support/wait_for.h"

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

// Where the tablets of a stream table begin: each feed in one, or each feed over two, the first
// two streams' rows in one and the others' in the next.
struct FeedLayout {
  const char* name;
  std::vector<std::string> splitKeys;
};

class SharedFeedsTest : public EncodedRowsTest, public testing::WithParamInterface<FeedLayout> {};

INSTANTIATE_TEST_SUITE_P(
    Layouts, SharedFeedsTest,
    testing::Values(FeedLayout{"EachFeedInOneTablet", {}},
                    FeedLayout{"EachFeedOverTwoTablets", {"P0:s2", "P1:s2", "P2:s2", "P3:s2"}}),
    [](const testing::TestParamInfo<FeedLayout>& info) { return std::string(info.param.name); });

TEST_P(SharedFeedsTest, StreamsWritingTheSameFeedsAllFinishWithTheirRowsInOrder) {
  // Small buffers, so that each feed's buffers fill, leave and are made again all the time, by
  // every writer at once, while older ones are still on their way.
  Settings().TARGET_PUTBUFFER_SIZE = 1 << 10;
  cluster_.MakeTable(
      "/s", {.stream = true, .splitKeys = GetParam().splitKeys, .families = {{.name = "cf"}}});
  int err = -1;
  auto table = Open("/s", &err);
  ASSERT_NE(table, nullptr);
  cluster_.DelayNextReply(kPut, std::chrono::milliseconds(1), test::kAlways);

  constexpr int kStreams = 4;
  constexpr int kFeeds = 4;
  constexpr int kBatches = 150;
  std::vector<std::vector<std::unique_ptr<EncodedRow>>> rows(kStreams);
  std::vector<int> flushed(kStreams, -1);
  std::atomic<int> finished = 0;
  std::vector<std::thread> writers;
  for (int stream = 0; stream < kStreams; ++stream) {
    writers.emplace_back([&, stream] {
      for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<MultiPutOne> list;
        for (int feed = 0; feed < kFeeds; ++feed) {
          char key[32];
          std::snprintf(key, sizeof key, "P%d:s%d-%05d", feed, stream, batch);
          rows[stream].push_back(std::make_unique<EncodedRow>(key, std::string(100, 'v')));
          list.push_back(rows[stream].back()->one());
        }
        EXPECT_EQ(PutMultiRows(client_, table.get(), stream + 1, list.data(),
                               static_cast<int>(list.size()), false),
                  0);
      }
      flushed[stream] = Flush(client_, table.get(), stream + 1);
      finished.fetch_add(1);
    });
  }
  if (!test::WaitFor([&] { return finished.load() == kStreams; })) {
    // The writers cannot be joined or torn down: end the program, failing.
    ADD_FAILURE() << "writers of streams sharing feeds hang";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
  }
  for (std::thread& writer : writers) writer.join();
  cluster_.ClearFaults();
  Settings().TARGET_PUTBUFFER_SIZE = 128 << 10;

  EXPECT_THAT(flushed, testing::Each(0));
  for (const auto& ofStream : rows) {
    for (const auto& row : ofStream) {
      EXPECT_EQ(row->told.calls, 1);
      EXPECT_EQ(row->told.err, 0);
    }
  }
  EXPECT_EQ(Keys(cluster_, "/s").size(), size_t{kStreams * kFeeds * kBatches});
  if (cluster_.secure()) return;  // The bytes travel sealed there.
  // Each stream's rows of a feed reach the server in the order they were put.
  std::map<std::string, std::string> lastOfFeedAndStream;
  for (const test::Request& request : cluster_.Requests(kPut)) {
    const PutRequest put = request.As<PutRequest>();
    size_t offset = 0;
    for (const CompressedRow& crow : put.compressedrows()) {
      const std::string key = request.data.substr(offset, crow.compressedkeylength());
      offset += crow.payloadlength();
      std::string& last = lastOfFeedAndStream[key.substr(0, key.find('-'))];
      EXPECT_LT(last, key) << "a row overtook an older one of its stream and feed";
      last = key;
    }
  }
  EXPECT_EQ(lastOfFeedAndStream.size(), size_t{kStreams * kFeeds});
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
