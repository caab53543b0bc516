// How the cells of one put or delete of the asynchronous table interface combine in their row, read
// back from the stand-in cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/program_id.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

constexpr char kTable[] = "/t";
// Family 1 holding a@9=new, a@5=old and b@7=b, as stored: column a with its two versions newest
// first, then column b.
constexpr char kCellsAB[] =
    "1:84010061100900000000000000036e6577900500000000000000036f6c640100629007000000000000000162";

class HbMutationCellsTest : public HbTest {
 protected:
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = "f1", .maxVersions = 5}, {.name = "f2"}}});
    HbTest::SetUp();
  }

  // Sends `mutation` on the table, bufferable or not, and destroys it in its callback; the caller
  // waits on `inbox`.
  void Send(hb_mutation_t mutation, bool bufferable, Inbox* inbox) {
    EXPECT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
    EXPECT_EQ(hb_mutation_set_bufferable(mutation, bufferable ? 1 : 0), 0);
    EXPECT_EQ(hb_mutation_send(client_, mutation, Inbox::MutationDestroying, inbox), 0);
  }

  // The error of one mutation written at once.
  int32_t SendNow(hb_mutation_t mutation) {
    Inbox inbox;
    Send(mutation, /*bufferable=*/false, &inbox);
    EXPECT_TRUE(inbox.WaitFor(1));
    return inbox.at(0).err;
  }

  // A put of (qualifier, value, ts) cells of family f1.
  hb_put_t PutOf(const std::string& key,
                 const std::vector<std::tuple<std::string, std::string, int64_t>>& cells) {
    const std::string& k = Kept(key);
    hb_put_t put = nullptr;
    EXPECT_EQ(hb_put_create(B(k), k.size(), &put), 0);
    for (const auto& [qualifier, value, ts] : cells) {
      const std::string& q = Kept(qualifier);
      const std::string& v = Kept(value);
      EXPECT_EQ(hb_put_add_ts_column(put, "f1", 2, B(q), q.size(), B(v), v.size(), ts), 0);
    }
    return put;
  }

  static hb_delete_t DeleteOf(const std::string& key,
                              const std::function<void(hb_delete_t)>& configure) {
    const std::string& k = Kept(key);
    hb_delete_t del = nullptr;
    EXPECT_EQ(hb_delete_create(B(k), k.size(), &del), 0);
    configure(del);
    return del;
  }

  // Every version of the row's cells.
  std::vector<std::string> Versions(const std::string& key) {
    return RowCells(kTable, key,
                    [](hb_get_t get) { ASSERT_EQ(hb_get_set_num_versions(get, 5), 0); });
  }
};

TEST_F(HbMutationCellsTest, ExactDeletesOfOneColumnInOneDeleteEachRemoveTheirVersion) {
  ASSERT_EQ(SendNow(PutOf("r", {{"a", "5", 5}, {"a", "6", 6}, {"a", "7", 7}, {"b", "6", 6}})), 0);
  ASSERT_EQ(SendNow(DeleteOf("r",
                             [](hb_delete_t del) {
                               for (const int64_t ts : {7, 5, 6}) {
                                 ASSERT_EQ(hb_delete_add_column_exact(del, "f1", 2, B("a"), 1, ts),
                                           0);
                               }
                               ASSERT_EQ(hb_delete_add_column_exact(del, "f1", 2, B("b"), 1, 6), 0);
                             })),
            0);
  EXPECT_THAT(Versions("r"), testing::IsEmpty());
}

// The family goes up to its time and the column up to its own, and the good puts buffered beside
// the delete are written as well.
TEST_F(HbMutationCellsTest, AFamilyAndOneOfItsColumnsDeleteTogetherBesideOtherBufferedRows) {
  ASSERT_EQ(SendNow(PutOf("r", {{"a", "a5", 5}, {"a", "a12", 12}, {"b", "b5", 5}, {"b", "b8", 8}})),
            0);
  Inbox inbox;
  Send(PutOf("p1", {{"q", "1", 1}}), /*bufferable=*/true, &inbox);
  Send(DeleteOf("r",
                [](hb_delete_t del) {
                  ASSERT_EQ(hb_delete_add_column(del, "f1", 2, B("a"), 1, 10), 0);
                  ASSERT_EQ(hb_delete_add_column(del, "f1", 2, nullptr, 0, 6), 0);
                }),
       /*bufferable=*/true, &inbox);
  Send(PutOf("p2", {{"q", "2", 2}}), /*bufferable=*/true, &inbox);
  Send(PutOf("s3", {{"q", "3", 3}}), /*bufferable=*/true, &inbox);
  Flush();
  ASSERT_TRUE(inbox.WaitFor(4));
  for (const Delivery& delivery : inbox.deliveries()) EXPECT_EQ(delivery.err, 0);

  EXPECT_THAT(Versions("r"), ElementsAre("f1:a@12=a12", "f1:b@8=b8"));
  EXPECT_THAT(Versions("p1"), ElementsAre("f1:q@1=1"));
  EXPECT_THAT(Versions("p2"), ElementsAre("f1:q@2=2"));
  EXPECT_THAT(Versions("s3"), ElementsAre("f1:q@3=3"));
}

TEST_F(HbMutationCellsTest, AnEmptyQualifierDeletesItsOwnColumnAndNotTheFamily) {
  hb_put_t put = PutOf("r", {{"a", "a5", 5}});
  hb_cell_t cell = {};
  cell.family = const_cast<byte_t*>(B("f1"));
  cell.family_len = 2;
  cell.qualifier = const_cast<byte_t*>(B(""));
  cell.value = const_cast<byte_t*>(B("e"));
  cell.value_len = 1;
  cell.ts = 5;
  ASSERT_EQ(hb_put_add_cell(put, &cell), 0);
  ASSERT_EQ(SendNow(put), 0);
  ASSERT_THAT(Versions("r"), ElementsAre("f1:@5=e", "f1:a@5=a5"));

  ASSERT_EQ(SendNow(DeleteOf("r",
                             [](hb_delete_t del) {
                               ASSERT_EQ(hb_delete_add_column(del, "f1", 2, B(""), 0, 9), 0);
                             })),
            0);
  EXPECT_THAT(Versions("r"), ElementsAre("f1:a@5=a5"));
}

TEST_F(HbMutationCellsTest, ACellSetTwiceAtOneVersionInOnePutKeepsTheValueSetLast) {
  ASSERT_EQ(SendNow(PutOf("r", {{"a", "first", 5}, {"a", "newer", 6}, {"a", "second", 5}})), 0);
  EXPECT_THAT(Versions("r"), ElementsAre("f1:a@6=newer", "f1:a@5=second"));
}

// Whatever order a put's cells are given in, the row is stored in the one order of its format:
// columns by name, versions newest first, the value given last at a repeated version. The Java
// puts and bulk loads store these same bytes for these cells.
TEST_F(HbMutationCellsTest, CellsInAnyOrderAreStoredAsTheSameBytes) {
  using Cells = std::vector<std::tuple<std::string, std::string, int64_t>>;
  const std::pair<std::string, Cells> orders[] = {
      {"ascending", {{"a", "new", 9}, {"a", "old", 5}, {"b", "b", 7}}},
      {"descending", {{"b", "b", 7}, {"a", "old", 5}, {"a", "new", 9}}},
      {"shuffled", {{"a", "old", 5}, {"b", "b", 7}, {"a", "new", 9}}},
      {"repeated", {{"a", "stale", 9}, {"b", "b", 7}, {"a", "old", 5}, {"a", "new", 9}}},
  };
  for (const auto& [name, cells] : orders) ASSERT_EQ(SendNow(PutOf(name, cells)), 0) << name;
  const auto rows = cluster_.RowBytesOf(kTable);
  ASSERT_EQ(rows.size(), std::size(orders));
  for (const auto& row : rows) {
    EXPECT_THAT(std::vector(row.begin() + 1, row.end()), ElementsAre(kCellsAB)) << row[0];
  }
}

// A put whose reply is lost is sent again. Its cells given their own times are the same versions
// at every copy, and push no older version out of the family.
TEST_F(HbMutationCellsTest, APutSentAgainAfterItsReplyWasLostStoresItsTimedCellsOnce) {
  ASSERT_EQ(SendNow(PutOf("r", {{"a", "A", 1}})), 0);
  Fault dropped = cluster_.DropNextReply({ProgramId::DBServer, PutProc});
  EXPECT_EQ(SendNow(PutOf("r", {{"a", "B", 2}})), 0);
  EXPECT_EQ(dropped.hits(), 1);
  EXPECT_EQ(cluster_.Count({ProgramId::DBServer, PutProc}), 3u);
  EXPECT_THAT(Versions("r"), ElementsAre("f1:a@2=B", "f1:a@1=A"));
}

}  // namespace
}  // namespace vesk::fs::test
