// Arguments at the edges of what the table interface takes: deep filters, counts beyond their wire
// types, names with a NUL inside, and how refusals are traced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hb_fixture.h"
#include "row_helpers.h"

namespace vesk::fs::test {
namespace {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

constexpr char kTable[] = "/t";

class HbLimitsTest : public HbTest {
 protected:
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = "f1", .maxVersions = 3}}});
    HbTest::SetUp();
  }

  // Puts `keys` (value: the key) and three versions of row "v", written at once.
  void PutRowsAndVersions(const std::vector<std::string>& keys) {
    hb_put_t versions = nullptr;
    ASSERT_EQ(hb_put_create(B("v"), 1, &versions), 0);
    ASSERT_EQ(hb_mutation_set_table(versions, kTable, 2), 0);
    for (int64_t ts = 1; ts <= 3; ++ts) {
      ASSERT_EQ(hb_put_add_ts_column(versions, "f1", 2, B("q"), 1, B("x"), 1, ts), 0);
    }
    PutRows(kTable, keys, {versions});
  }

  hb_scanner_t NewScanner() {
    hb_scanner_t scanner = nullptr;
    EXPECT_EQ(hb_scanner_create(client_, &scanner), 0);
    EXPECT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
    return scanner;
  }

  static void Destroy(hb_scanner_t scanner) {
    Inbox gone;
    ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
    ASSERT_TRUE(gone.WaitFor(1));
  }

  // The first batch: its error, and "key:cells" of each row.
  static std::pair<int32_t, std::vector<std::string>> FirstBatch(hb_scanner_t scanner) {
    Inbox inbox;
    EXPECT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
    EXPECT_TRUE(inbox.WaitFor(1));
    std::vector<std::string> rows;
    for (hb_result_t result : inbox.at(0).batch) {
      std::string row = KeyOf(result) + ":";
      for (const std::string& cell : CellsOf(result)) row += " " + cell;
      rows.push_back(row);
      EXPECT_EQ(hb_result_destroy(result), 0);
    }
    return {inbox.at(0).err, rows};
  }

  // The keys of every batch until the empty one.
  static std::vector<std::string> ScanKeys(hb_scanner_t scanner) {
    std::vector<std::string> keys;
    for (;;) {
      Inbox inbox;
      EXPECT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
      EXPECT_TRUE(inbox.WaitFor(1));
      EXPECT_EQ(inbox.at(0).err, 0);
      if (inbox.at(0).batch.empty()) return keys;
      for (hb_result_t result : inbox.at(0).batch) {
        keys.push_back(KeyOf(result));
        EXPECT_EQ(hb_result_destroy(result), 0);
      }
    }
  }
};

int32_t Length(const std::string& text) { return static_cast<int32_t>(text.size()); }

// `term` inside `lists` filter lists, each the parenthesised AND of the one inside and `term`.
std::string NestedLists(const std::string& term, int lists) {
  std::string filter = term;
  for (int i = 0; i < lists; ++i) filter = "(" + filter + " AND " + term + ")";
  return filter;
}

// Nesting is refused before it can exhaust the caller's stack, and a tree just within the limit
// still reaches the server and filters.
TEST_F(HbLimitsTest, FiltersNestedDeeperThanAHundredAreRefusedAndAHundredDeepStillFilters) {
  PutRowsAndVersions({"r1", "r2", "s1"});
  std::string skips;
  for (int i = 0; i < 80'000; ++i) skips += "SKIP ";
  skips += "PrefixFilter('r')";
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("r1"), 2, &get), 0);
  EXPECT_EQ(hb_get_set_filter(get, B(skips), Length(skips)), EINVAL);
  EXPECT_EQ(hb_get_destroy(get), 0);

  hb_scanner_t refused = NewScanner();
  EXPECT_EQ(hb_scanner_set_filter(refused, B(skips), Length(skips)), EINVAL);
  // A term and 100 lists around it: 101 filters deep.
  const std::string tooDeep = NestedLists("PrefixFilter('r')", 100);
  EXPECT_EQ(hb_scanner_set_filter(refused, B(tooDeep), Length(tooDeep)), EINVAL);
  Destroy(refused);

  hb_scanner_t scanner = NewScanner();
  const std::string deepest = NestedLists("PrefixFilter('r')", 99);
  ASSERT_EQ(hb_scanner_set_filter(scanner, B(deepest), Length(deepest)), 0);
  EXPECT_THAT(ScanKeys(scanner), ElementsAre("r1", "r2"));
  Destroy(scanner);
}

TEST_F(HbLimitsTest, CountsBeyondTheirWireTypesAreClampedAndScanErrorsArePositive) {
  std::vector<std::string> keys;
  for (int i = 0; i < 150; ++i) keys.push_back("k" + std::to_string(1000 + i));
  PutRowsAndVersions(keys);

  hb_scanner_t every = NewScanner();
  ASSERT_EQ(hb_scanner_set_start_row(every, B("v"), 1), 0);
  ASSERT_EQ(hb_scanner_set_num_versions(every, -1), 0);
  EXPECT_EQ(FirstBatch(every),
            std::make_pair(0, std::vector<std::string>{"v: f1:q@3=x f1:q@2=x f1:q@1=x"}));
  Destroy(every);

  // 2^32 rows a batch is as many as a batch holds, not none.
  hb_scanner_t many = NewScanner();
  ASSERT_EQ(hb_scanner_set_num_max_rows(many, size_t{1} << 32), 0);
  const auto [err, rows] = FirstBatch(many);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(rows.size(), 100u);
  Destroy(many);

  // No versions at all is a request the server refuses; the callback has the code as others do.
  hb_scanner_t none = NewScanner();
  ASSERT_EQ(hb_scanner_set_num_versions(none, 0), 0);
  EXPECT_EQ(FirstBatch(none).first, EINVAL);
  Destroy(none);
}

// Cut at the NUL, the name would reach the table "/t".
TEST_F(HbLimitsTest, ATableNameHoldingANulIsRefused) {
  const char name[] = "/t\0other";
  const size_t length = sizeof name - 1;
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("r"), 1, &get), 0);
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(B("r"), 1, &put), 0);
  hb_scanner_t scanner = NewScanner();
  EXPECT_EQ(hb_get_set_table(get, name, length), EINVAL);
  EXPECT_EQ(hb_mutation_set_table(put, name, length), EINVAL);
  EXPECT_EQ(hb_scanner_set_table(scanner, name, length), EINVAL);
  EXPECT_EQ(hb_get_destroy(get), 0);
  EXPECT_EQ(hb_mutation_destroy(put), 0);
  Destroy(scanner);
}

class HbRefusalTraceTest : public HbLimitsTest {
 protected:
  // What this thread traced while `calls` ran.
  std::string Traced(const std::function<void()>& calls) {
    trace_.Attach();
    calls();
    TraceFile::Detach();
    return trace_.Text();
  }

  TraceFile trace_;
};

// A refusal names the file of the call, and a scanner's refused filter, which may hold what is
// searched for, is not written out.
TEST_F(HbRefusalTraceTest, RefusalsAreTracedFromTheirCallAndAScannersFilterTextIsNotShown) {
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(B("r"), 1, &put), 0);
  hb_scanner_t scanner = NewScanner();
  const std::string secret = "PrefixFilter('card 4111";
  const std::string output = Traced([&] {
    EXPECT_EQ(hb_mutation_send(client_, put, nullptr, nullptr), EINVAL);
    EXPECT_EQ(hb_scanner_set_timestamp(scanner, -1), EINVAL);
    EXPECT_EQ(hb_scanner_set_filter(scanner, B(secret), Length(secret)), EINVAL);
  });
  EXPECT_THAT(output, ContainsRegex("mutation_send\\.cc:[0-9]+ [^\n]*callback is NULL"));
  EXPECT_THAT(output, ContainsRegex("scanners\\.cc:[0-9]+ [^\n]*timestamp cannot be negative"));
  EXPECT_THAT(output, Not(HasSubstr("results.cc")));
  EXPECT_THAT(output, HasSubstr("Could not serialize filter string\n"));
  EXPECT_THAT(output, Not(HasSubstr("4111")));
  EXPECT_EQ(hb_mutation_destroy(put), 0);
  Destroy(scanner);
}

// A refused handle is told in the interface's own words first, then why the library refused it.
TEST_F(HbRefusalTraceTest, RefusalsGiveTheInterfacesOwnWordsBeforeTheReason) {
  hb_scanner_t scanner = nullptr;
  hb_admin_t admin = nullptr;
  ASSERT_EQ(hb_admin_create(connection_, &admin), 0);
  Latch disconnected;
  ASSERT_EQ(hb_admin_destroy(admin, Latch::AdminDone, &disconnected), 0);
  const byte_t* key = nullptr;
  size_t length = 0;
  const struct {
    std::string line;
    std::function<int32_t()> call;
  } cases[] = {
      {"connection handle is NULL (hb_connection_destroy: the connection handle is null)",
       [] { return hb_connection_destroy(nullptr); }},
      {"client handle is NULL (hb_scanner_create: the client handle is null)",
       [&] { return hb_scanner_create(nullptr, &scanner); }},
      {"admin handle is NULL (hb_admin_table_exists: the table admin handle is null)",
       [] { return hb_admin_table_exists(nullptr, nullptr, "/t"); }},
      {"An asynchronous disconnect operation is already in progress. The results of this destroy "
       "operation will be non-deterministic (hb_admin_destroy: the table admin handle is not a "
       "live handle: it was never handed out, or it was destroyed)",
       [&] { return hb_admin_destroy(admin, Latch::AdminDone, &disconnected); }},
      {"get handle is NULL (hb_get_set_row: the get handle is null)",
       [] { return hb_get_set_row(nullptr, B("r"), 1); }},
      {"mutation handle is NULL (hb_mutation_set_row: the mutation handle is null)",
       [] { return hb_mutation_set_row(nullptr, B("r"), 1); }},
      {"put handle is NULL (hb_put_add_column: the mutation handle is null)",
       [] { return hb_put_add_column(nullptr, "f", 1, B("q"), 1, B("v"), 1); }},
      {"append handle is NULL (hb_append_add_column: the mutation handle is null)",
       [] { return hb_append_add_column(nullptr, nullptr); }},
      {"increment handle is NULL (hb_increment_add_column: the mutation handle is null)",
       [] { return hb_increment_add_column(nullptr, nullptr, 1); }},
      {"delete handle is NULL (hb_delete_set_timestamp: the mutation handle is null)",
       [] { return hb_delete_set_timestamp(nullptr, 7); }},
      {"scanner handle is NULL (hb_scanner_set_table: the scanner handle is null)",
       [] { return hb_scanner_set_table(nullptr, "/t", 2); }},
      {"result handle is NULL (hb_result_get_key: the result handle is null)",
       [&] { return hb_result_get_key(nullptr, &key, &length); }},
  };
  for (const auto& c : cases) {
    int32_t returned = 0;
    const std::string output = Traced([&] { returned = c.call(); });
    EXPECT_THAT(output, HasSubstr(c.line + "\n"));
    EXPECT_EQ(returned, EINVAL) << c.line;
  }
  EXPECT_TRUE(disconnected.WaitFor(1));
  EXPECT_EQ(disconnected.errors(), std::vector<int32_t>{0}) << "the second destroy tells nothing";
}

}  // namespace
}  // namespace vesk::fs::test
