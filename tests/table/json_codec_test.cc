#include "table/json_codec.h"

#include <atomic>
#include <string>
#include <thread>

#include "base/arena.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "support/bytes.h"
#include "table/table_state.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using test::FromHex;
using test::ToHex;

// The row time {1, 0} is the one that goes unwritten: the header's flags say no time follows, then
// come the root's times (create and update, at the row time).
const std::string kHeader = FromHex("00 05");
// The field "c" holding the text "hi" at the row time, and the same text as the field "v".
const std::string kTextC = FromHex("03 21 05 00 63 6869");
const std::string kTextV = FromHex("03 21 05 00 76 6869");

class JsonCodecTest : public AdminTest {
 protected:
  // The default family and "inner", which owns the field path a.b.
  void SetUp() override {
    cluster_.MakeTable("/j", {.json = true, .families = {{.name = "inner", .jsonPath = "a.b"}}});
    table_ = OpenTable("/j");
    std::shared_ptr<const IdToJsonPath> paths;
    ASSERT_EQ(table_->GetIdtoJsonPathMap(&paths), 0);
    for (const auto& [id, path] : paths->paths) (path.empty() ? defaultId_ : innerId_) = id;
    ASSERT_NE(defaultId_, innerId_);
  }

  std::string Encode(const PerCFRowCol& rowCol) { return std::string(rowCol.cfRowCol); }

  int Decode(std::vector<PerCFRowCol> rowCols, JsonRecord* record) {
    std::vector<PerCFRowCol*> pointers;
    for (PerCFRowCol& rowCol : rowCols) pointers.push_back(&rowCol);
    PerCFRowCol* none = nullptr;
    return JsonCoDec::decode(&arena_, table_.get(), pointers.empty() ? &none : pointers.data(),
                             static_cast<int>(pointers.size()), record);
  }

  InodeRef table_;
  uint32_t defaultId_ = 0;
  uint32_t innerId_ = 0;
  Arena arena_;
};

TEST_F(JsonCodecTest, EachFamilyGetsItsShareOfTheDocument) {
  JsonRecord record("k", &arena_);
  record.set("c", "hi");
  record.set("a.b", "hi");
  PerCFRowCol** rowCols = nullptr;
  int count = -1;
  ASSERT_EQ(JsonCoDec::encode(&arena_, table_.get(), &record, &rowCols, count), 0);
  ASSERT_EQ(count, 2);
  ASSERT_LT(defaultId_, innerId_);
  EXPECT_EQ(rowCols[0]->cfid, static_cast<int>(defaultId_));
  EXPECT_EQ(rowCols[1]->cfid, static_cast<int>(innerId_));
  // What is left of "a" stays with the default family, empty.
  // The root of the default share keeps create, update and delete times (15); "a" is a document
  // (10) whose body is its one end byte, with a 1-byte key, at the row time and in order 1.
  EXPECT_EQ(ToHex(Encode(*rowCols[0])), ToHex(FromHex("00 15  10 11 05 01 61 00") + kTextC + '\0'));
  // The wrapper's root has all three times, and its field "v" holds the value.
  EXPECT_EQ(ToHex(Encode(*rowCols[1])), ToHex(FromHex("00 15") + kTextV + '\0'));
  EXPECT_EQ(record.document()->GetValueAtPath("a.b"), nullptr);

  JsonRecord decoded("k", &arena_, true, false, /*init=*/false);
  ASSERT_EQ(Decode({*rowCols[1], *rowCols[0]}, &decoded), 0);
  ASSERT_NE(decoded.getString("a.b"), nullptr);
  EXPECT_EQ(decoded.getString("a.b")->view(), "hi");
  EXPECT_EQ(decoded.getString("c")->view(), "hi");
}

TEST_F(JsonCodecTest, AFamilyThatAsksForCompressionGetsItsShareCompressed) {
  cluster_.MakeTable("/z", {.json = true,
                            .clientCompression = true,
                            .families = {{.name = "inner", .compression = 2, .jsonPath = "a.b"}}});
  InodeRef table = OpenTable("/z");
  JsonRecord record("k", &arena_);
  const std::string text(3000, 'x');
  record.set("a.b", StringRef(text));
  PerCFRowCol** rowCols = nullptr;
  int count = -1;
  ASSERT_EQ(JsonCoDec::encode(&arena_, table.get(), &record, &rowCols, count), 0);
  std::shared_ptr<const IdToJsonPath> paths;
  ASSERT_EQ(table->GetIdtoJsonPathMap(&paths), 0);
  const PerCFRowCol* inner = nullptr;
  for (int i = 0; i < count; ++i) {
    if (paths->paths.at(rowCols[i]->cfid) == "a.b") inner = rowCols[i];
  }
  ASSERT_NE(inner, nullptr);
  bool compressed = false;
  uint32_t expanded = 0;
  ASSERT_EQ(Document::ComputeSizePostUncompression(inner->cfRowCol, &compressed, &expanded), 0);
  EXPECT_TRUE(compressed);
  EXPECT_LT(inner->cfRowCol.size(), 1000U);
  EXPECT_GT(expanded, text.size());
}

TEST_F(JsonCodecTest, AFamilyValueLandsAtItsPathWhereverTheDefaultFamilyLies) {
  const std::string inner = kHeader + kTextV + '\0';
  const std::string rest = kHeader + kTextC + '\0';
  for (const bool defaultFirst : {true, false}) {
    JsonRecord record("k", &arena_, true, false, /*init=*/false);
    const PerCFRowCol d{static_cast<int>(defaultId_), rest};
    const PerCFRowCol i{static_cast<int>(innerId_), inner};
    ASSERT_EQ(Decode(defaultFirst ? std::vector{d, i} : std::vector{i, d}, &record), 0);
    EXPECT_EQ(record.getString("a.b")->view(), "hi") << defaultFirst;
    EXPECT_EQ(record.getString("c")->view(), "hi") << defaultFirst;
  }
}

TEST_F(JsonCodecTest, BadBuffersLeaveTheRecordWithoutADocument) {
  const std::string withoutV = kHeader + kTextC + '\0';
  struct Case {
    const char* what;
    std::vector<PerCFRowCol> rowCols;
  };
  for (const Case& c : {Case{"unknown family", {{99, withoutV}}},
                        Case{"no v", {{static_cast<int>(innerId_), withoutV}}},
                        Case{"empty buffer", {{static_cast<int>(defaultId_), StringRef()}}}}) {
    JsonRecord record("k", &arena_, true, false, /*init=*/false);
    EXPECT_EQ(Decode(c.rowCols, &record), EINVAL) << c.what;
    EXPECT_EQ(record.document(), nullptr) << c.what;
  }
  JsonRecord full("k", &arena_);
  EXPECT_EQ(Decode({}, &full), EINVAL);
  JsonRecord empty("k", &arena_, true, false, /*init=*/false);
  ASSERT_EQ(Decode({}, &empty), 0);
  EXPECT_TRUE(empty.document()->children().empty());
}

TEST_F(JsonCodecTest, TheFamilyDeleteDocumentHasOnlyUpdateAndDeleteTimes) {
  initJsonCFDeleteBuf();
  const char* first = jsondeleteCFBuf;
  initJsonCFDeleteBuf();
  EXPECT_EQ(jsondeleteCFBuf, first);
  // No row time written; update (04) and delete (10) times at the row time; no fields.
  EXPECT_EQ(ToHex({jsondeleteCFBuf, jsondeleteCFBufSize}), "00 14 00");
}

TEST_F(JsonCodecTest, AnEncodeRacingARefreshKeepsEveryFamilyOrFails) {
  std::atomic<bool> stop = false;
  std::thread refresher([&] {
    while (!stop) {
      table_->ResetTable();
      (void)table_->UpdateSchema(*client_);
    }
  });
  int whole = 0;
  for (int i = 0; i < 2000; ++i) {
    Arena arena;
    JsonRecord record("k", &arena);
    record.set("c", "hi");
    record.set("a.b", "hi");
    PerCFRowCol** rowCols = nullptr;
    int count = -1;
    const int err = JsonCoDec::encode(&arena, table_.get(), &record, &rowCols, count);
    if (err == 0) {
      ASSERT_EQ(count, 2) << i;
      ++whole;
    } else {
      ASSERT_EQ(err, EINVAL) << i;
      EXPECT_EQ(count, 0);
    }
  }
  stop = true;
  refresher.join();
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace vesk::fs
