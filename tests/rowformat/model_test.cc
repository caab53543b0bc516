/*
 * Exercises documents without merging them: paths are parsed and compared, values are set, deleted
 * and found by path, and documents are compared, copied and printed. Many results are checked as
 * the text from Show, which can add times as @create/update/delete. A JsonRecord works on the
 * fixture's arena_, the same memory that one test releases to see what a copy still depends on.
 */
#include <cmath>
#include <vector>

#include "documents.h"
#include "rowformat/json_record.h"

namespace vesk::fs::test {
namespace {

using DocumentModel = DocumentTest;

TEST(FieldPath, SplitsIntoSegmentsUntilTheFirstError) {
  // A segment prints as name:type, with type 0 for the last one, 1 when a name follows and 2 when
  // an index follows. The mark ! stands for the error that ends the walk.
  const std::pair<const char*, const char*> cases[] = {
      {"", ":0 "},
      {"my key", "my key:0 "},
      {"a[2][3].c", "a:2 2:2 3:1 c:0 "},
      {"a[]", "a:2 :0 "},
      {".a", "!"},
      {"[0]", "!"},
      {"a..b", "a:1 !"},
      {"a.[0]", "a:1 !"},
      {"a.b.", "a:1 b:1 !"},
      {"a]", "!"},
      {"a[x]", "a:2 !"},
      {"a[1", "a:2 !"},
      {"a[1]b", "a:2 !"},
      {"a[", "a:2 !"},
  };
  for (const auto& [path, expected] : cases) {
    JsonFieldNameParser parser(path);
    std::string seen;
    // The body runs before the check because even an empty path has one segment.
    do {
      PathSegment segment;
      // Peeking must not move the parser, or GetNextField would skip a segment.
      if (parser.PeekNextField(&segment) || parser.GetNextField(&segment)) {
        seen += "!";
        break;
      }
      seen += std::string(segment.name) + ":" + std::to_string(segment.type) + " ";
    } while (parser.HasMoreFields());
    EXPECT_EQ(seen, expected) << path;
  }
}

TEST(FieldPath, OrdersPathsAndTellsWhichLieWithinOthers) {
  // Indexes compare as numbers, so 9 comes before 10, and bytes compare as unsigned, so 0xff comes
  // last.
  const std::vector<StringRef> ascending = {"a", "a.b", "a.b.c", "a[9]", "a[10]", "ab", "\xff"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      int32_t order = 7;
      ASSERT_EQ(JsonFieldNameComparator::Compare(ascending[i], ascending[j], &order), 0);
      EXPECT_EQ(order <=> 0, i <=> j) << i << " " << j;
      bool within = false;
      ASSERT_EQ(
          JsonFieldNameComparator::CanIncludeField(ascending[i], ascending[j], &within, &order), 0);
      // The first path is the inner one: places 0 to 4 lie within a, and a.b.c also lies within
      // a.b. The path ab merely starts with the same letter.
      EXPECT_EQ(within, i == j || (j == 0 && i < 5) || (j == 1 && i == 2)) << i << " " << j;
    }
  }
  // A failed comparison must leave the caller's result as it was.
  int32_t untouched = 7;
  EXPECT_EQ(JsonFieldNameComparator::Compare("a.b", "a.", &untouched), EINVAL);
  EXPECT_EQ(untouched, 7);
}

TEST_F(DocumentModel, SetsAndFindsValuesByPath) {
  JsonRecord record("key", &arena_);
  // Index 5 on a new list makes a single element, which still answers to 5 and not to 0.
  record.set("z.list[5].x", int64_t{1});
  record.set("s", "old");
  record.set("s", "new");
  record.set("", true);
  JsonValue* values[] = {Int(7), Text("t")};
  record.setArray("a", values);
  const Document* doc = record.document();
  EXPECT_EQ(Show(doc, true),
            "{z:{list:[{x:1@1/1/0}@1/1/0]@1/1/0}@1/1/0,s:'new'@1/1/0,"
            "a:[7@1/1/0,'t'@1/1/0]@1/1/0}@1/1/1");
  // Setting s again replaced its value in place, so it keeps order 1, between z and a.
  EXPECT_EQ(doc->GetKeyValueAtOrderIndex(1)->key(), "s");

  int64_t number = 0;
  EXPECT_EQ(record.getLong("z.list[5].x", number), 0);
  // 4294967296 is 2^32 and would wrap to 0 in 32 bits, where a[0] holds a readable 7. That number
  // is still 1 afterwards shows that failed reads store nothing.
  for (const char* path : {"z.list[0].x", "z.list.x", "s", "s.x", "a[2]", "a[4294967296]", "a["}) {
    EXPECT_EQ(record.getLong(path, number), EINVAL) << path;
  }
  EXPECT_EQ(number, 1);
  EXPECT_TRUE(record.getValue("a[]")->IsArray());
  EXPECT_EQ(record.getValue("z.list[].x"), nullptr);

  // Deleting an element empties its slot without moving a[1], and a later set of a[0] fills the
  // same slot.
  EXPECT_EQ(record.deleteField("a[0]"), 0);
  int size = 0;
  JsonValue** slots = record.getArrayAndSize("a", size);
  EXPECT_EQ(std::vector(slots, slots + size), (std::vector<JsonValue*>{nullptr, values[1]}));
  record.set("a[0]", "again");
  EXPECT_EQ(record.getString("a[0]")->view(), "again");
  EXPECT_EQ(record.getString("a[1]")->view(), "t");
}

TEST_F(DocumentModel, PathThroughAnotherKindOfValueReplacesItOnlyWhenSetting) {
  Document* doc = Root(At(1), {Field("n", Int(1)), Field("a", Array({Element(0, Int(2), At(1))}))});
  // Neither kind of delete builds a path through a value of another kind: both return 0 and change
  // nothing. A set does, turning the number into an array and the array into a document.
  for (const char* path : {"n.x", "n[0]", "a.x"}) {
    EXPECT_EQ(doc->deleteField(path) + doc->setDelete(path), 0);
  }
  EXPECT_EQ(Show(doc), "{n:1,a:[2]}");
  doc->set("n[0]", true);
  doc->set("a.x", false);
  EXPECT_EQ(Show(doc), "{n:[true],a:{x:false}}");
}

TEST_F(DocumentModel, DeleteMarkersCarryNoCreateTime) {
  JsonRecord record("key", &arena_);
  record.document()->setDelete("a.b");
  // Only the leaf gets a delete time. Its parents have an update time but no create time, so the
  // marker does not pass for the creation of a.
  EXPECT_EQ(Show(record.document(), true), "{a:{b:null@0/1/1}@0/1/0}@0/1/0");
  EXPECT_EQ(ToHex(Encode(record.document(), false)), "08 04 10 61 04 00 61 01 01 14 00 62 00 00");
  record.deleteField(StringRef());
  EXPECT_TRUE(record.document()->timeDescriptor().IsDeleteMarker());
}

TEST_F(DocumentModel, VacatedSlotsNeverHideAKey) {
  const StringRef keys = "abcdef";
  // Each bit stands for one key, so the loop covers all 64 subsets of the six keys.
  for (unsigned deleted = 0; deleted < 1u << keys.size(); ++deleted) {
    Document* doc = NewRoot();
    // Inserting from f down to a gives the sort real work, after which key i sits at index i.
    // Deleting leaves gaps, so the remaining keys must still be found at their old index.
    for (size_t i = keys.size(); i-- > 0;) doc->set(keys.substr(i, 1), true);
    doc->SortChildren();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (deleted >> i & 1) doc->deleteField(keys.substr(i, 1));
    }
    for (int i = 0; i < std::ssize(keys); ++i) {
      EXPECT_EQ(doc->FindElement(keys.substr(i, 1)), deleted >> i & 1 ? -1 : i) << deleted;
    }
    EXPECT_TRUE(doc->Equals(Decode(Encode(doc->CopyToArena(&arena_)))));
    EXPECT_EQ(Document::ValidateOrderOfField(doc), 0);
  }
}

TEST_F(DocumentModel, ComparesNumbersAndDecimalsByValue) {
  // The last member is the expected sign. INT64_MAX and its neighbour would be equal once rounded
  // to double, so integers need their own comparison, and NaN counts as equal to 3. Decimals are
  // two's complement, high byte first: fb is -5, and f1 with scale 1 is -1.5.
  const std::tuple<DocValue*, DocValue*, int> cases[] = {
      {Value(&DocValue::SetInt8, 5), Value(&DocValue::SetDouble, 5), 0},
      {Value(&DocValue::SetInt16, -1), Int(0), -1},
      {Int(INT64_MAX - 1), Int(INT64_MAX), -1},
      {Value(&DocValue::SetFloat, NAN), Int(3), 0},
      {Text("ab"), Text("a\x80"), -1},
      {Dec("0a", 1), Dec("01", 0), 0},
      {Dec("fb", 0), Dec("fd", 0), -1},
      {Dec("f1", 1), Dec("ff", 0), -1},
      {Dec("", 5), Dec("0000", 0), 0},
      {Dec("010000000000000001", 0), Dec("010000000000000002", 0), -1},
      {Dec("056bc75e2d63100000", 20), Dec("01", 0), 0},  // 10^20
      {Dec("056bc75e2d630fffff", 20), Dec("01", 0), -1},
      // A scale is unsigned: from 2^31 up it makes a number smaller still.
      {Dec("7f", INT32_MAX), Dec("01", 1U << 31), 1},
      {Dec("01", 1U << 31), Dec("01", 0), -1},
      {Dec("ff", 1U << 31), Dec("ff", 0), 1},
      {Dec("0a", UINT32_MAX), Dec("01", UINT32_MAX - 1), 0},
  };
  for (int row = 0; const auto& [a, b, order] : cases) {
    EXPECT_EQ(a->CompareTo(b) <=> 0, order <=> 0) << row;
    EXPECT_EQ(b->CompareTo(a) <=> 0, 0 <=> order) << row;
    EXPECT_EQ(a->Equals(b), order == 0) << row++;
  }
  // Equality across types holds between numbers; a date with the same 1 is different.
  EXPECT_FALSE(Int(1)->Equals(Value(&DocValue::SetDate, 1)));

  bool inexact = false;
  const Decimal one(1);
  EXPECT_EQ(Decimal(*Dec("64", 1)->GetDecimal()).CompareTo(&one, &inexact), -1);
  EXPECT_TRUE(inexact);
}

TEST_F(DocumentModel, DecimalsPrintTheirMagnitude) {
  // The leading 00 keeps 0080 positive, while 80 alone is -128. The last two exceed 64 bits: one
  // needs a carry into a 17th hex digit, the other must print the zeros inside the number.
  const std::pair<const char*, const char*> cases[] = {
      {"0080", "0x80"},
      {"80", "-0x80"},
      {"ff", "-0x1"},
      {"ff0000", "-0x10000"},
      {"0000", "0x0"},
      {"ff0000000000000000", "-0x10000000000000000"},
      {"0100000000000000020000000000000003", "0x100000000000000020000000000000003"},
  };
  for (const auto& [hex, text] : cases) {
    EXPECT_STREQ(Decimal(*Dec(hex, 0)->GetDecimal()).AsCStr(), text);
  }
}

TEST_F(DocumentModel, CopyOutlivesItsSource) {
  Document* source = Root(At(5), {Field("d", Dec("0080", 1)), Field("s", Text("text")),
                                  Field("t", Array({Element(0, Doc({}), At(5))}))});
  const std::string expected = Show(Decode(Encode(source)));
  Arena target;
  const Document* copies[] = {source->CopyToArena(&target),
                              Decode(Encode(source), false)->CopyToArena(&target)};
  // The expected text was taken before this point. Once the source's memory is gone, a copy that
  // still pointed into it, even for bytes not yet decoded, would read freed memory.
  arena_.FreeMem();
  for (const Document* copy : copies) EXPECT_EQ(Show(copy), expected);
}

TEST_F(DocumentModel, TextFormStaysInsideItsBuffer) {
  Document* doc = Root(At(10), {Field("b", Value(&DocValue::SetBool, true), At(10)),
                                Field(std::string(2000, 'k'), Int(1)), Field("z", Int(2))});
  std::vector<char> buffer(1000);
  uint32_t offset = 0;
  // A limit of 511 is too small for any output, so the offset stays 0. With 1000 the key of 2000
  // bytes cannot fit, and writing stops at 999 to leave room for the terminator that the StringRef
  // below relies on. Times print in hex, so 10 shows as a.
  doc->ToString(buffer.data(), 511, &offset, true);
  EXPECT_EQ(offset, 0);
  doc->ToString(buffer.data(), buffer.size(), &offset, true);
  EXPECT_EQ(offset, buffer.size() - 1);
  EXPECT_TRUE(StringRef(buffer.data())
                  .starts_with("hasDeletes 0, rowts:a.0, ct:a.0, ut:a.0: dt:0.0, numchild 3 :  { \n"
                               "ct:a.0, ut:a.0, dt:0.0, type 2, keysize 1, valuesize 0, order 0, "
                               "key:b, value: 1, \n"));
}

}  // namespace
}  // namespace vesk::fs::test
