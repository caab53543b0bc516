#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbfilters.pb.h"
#include "table/api_common.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/filter_objects.h"
#include "table/filter_parser.h"
#include "table/scanner.h"
#include "table_fixture.h"

using namespace std::string_literals;

namespace vesk::fs {
namespace {

// `text` in a buffer of exactly its length, with no NUL after it, so that a read beyond the length
// is caught by the address checker.
struct ExactText {
  explicit ExactText(const std::string& text)
      : bytes(std::make_unique<char[]>(text.size())), len(static_cast<uint32_t>(text.size())) {
    // Only the text's own bytes are copied, including NULs inside it. An empty text copies
    // nothing, and len is then 0.
    std::memcpy(bytes.get(), text.data(), text.size());
  }
  std::unique_ptr<char[]> bytes;
  uint32_t len;
};

// The envelope of `text`, serialized; "fail" when the string does not parse.
std::string Parsed(const std::string& text) {
  // Declared before the serializer, so it is destroyed after it and the text stays readable for
  // the serializer's whole life.
  const ExactText exact(text);
  FilterSerializer serializer(exact.bytes.get(), exact.len);
  const FilterMsg* envelope = serializer.parseFilter();
  // The bytes are copied out while the serializer still exists, because the envelope must not be
  // used after this function returns. A serialized envelope begins with the tag byte 0x0a, so it
  // cannot be confused with "fail".
  return envelope != nullptr ? envelope->SerializeAsString() : "fail";
}

// The kind and state bytes of the envelope of a one-term string; "fail" when it does not parse.
std::string LeafState(const std::string& text) {
  const ExactText exact(text);
  FilterSerializer serializer(exact.bytes.get(), exact.len);
  const FilterMsg* envelope = serializer.parseFilter();
  // The colon is always present on success, so a parsed term cannot compare equal to "fail". The
  // state is raw bytes and may hold NULs, so expected values containing them need the s suffix.
  return envelope != nullptr ? envelope->id() + ":" + envelope->serializedstate() : "fail";
}

// Expected bytes are built from the leaves up, since each enclosing length depends on its
// contents. An envelope takes 10 bytes for its kind, 2 for the state header, then the state. The
// prefix state is 5 bytes, so its envelope is 17, or 0x11. Skip adds 2 bytes of header around
// that, giving a state of 19, or 0x13.
TEST(FilterLanguageTest, OperatorsParenthesesAndQuotesBuildTheEnvelopeTree) {
  // Each envelope is its kind (field 1, eight digits) and its state (field 2); lists hold their
  // operator (field 1) and their members (field 2), skips and while-matches their one filter.
  const std::string prefix =
      "\x0a\x08"
      "e560ec58"
      "\x12\x05"
      "\x0a\x03"
      "a'b"s;
  const std::string skip =
      "\x0a\x08"
      "f3df8d05"
      "\x12\x13"
      "\x0a\x11"s +
      prefix;
  const std::string page =
      "\x0a\x08"
      "36affe15"
      "\x12\x04"
      "\x08\x0a\x10\x00"s;
  const std::string whileMatch =
      "\x0a\x08"
      "a96ebe5a"
      "\x12\x12"
      "\x0a\x10"s +
      page;
  const std::string keyOnly =
      "\x0a\x08"
      "be2b7415"
      "\x12\x00"s;
  // The state is 2 bytes of operator, 2 + 30 for the while-match and 2 + 12 for the key-only
  // filter: 48, or 0x30.
  const std::string anyOne =
      "\x0a\x08"
      "a42ebf64"
      "\x12\x30"
      "\x08\x02"
      "\x12\x1e"s +
      whileMatch + "\x12\x0c"s + keyOnly;
  const std::string all =
      "\x0a\x08"
      "a42ebf64"
      "\x12\x61"
      "\x08\x01"
      "\x12\x1f"s +
      skip + "\x12\x3c"s + anyOne;
  // The outer state is 2 + (2 + 31) + (2 + 60) = 97 bytes, or 0x61, and 12 bytes of kind and
  // header make 109. A slip in the hand-written lengths shows here before the parser is blamed.
  ASSERT_EQ(all.size(), 109u);
  EXPECT_EQ(Parsed("SKIP PrefixFilter('a''b') AND (WHILE PageFilter(10) OR KeyOnlyFilter())"), all);
}

// The shape of an envelope tree: A, B, C and X for the leaves below, ALL[...] and ONE[...] for
// lists, SKIP(...) and WHILE(...).
std::string Shape(const FilterMsg& envelope) {
  // Recursion follows the nesting, so the depth of the tree is the depth of calls.
  const std::string& id = envelope.id();
  if (id == "a42ebf64") {
    FilterListProto list;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(list.ParseFromString(envelope.serializedstate()));
    std::string shape = list.operator_() == FilterListProto::MUST_PASS_ALL ? "ALL[" : "ONE[";
    for (int i = 0; i < list.filters_size(); ++i) {
      shape += (i > 0 ? "," : "") + Shape(list.filters(i));
    }
    return shape + "]";
  }
  if (id == "f3df8d05" || id == "a96ebe5a") {
    // One message type can read either kind, so only the id decides which word is printed.
    SkipFilterProto wrapper;  // Both wrap their filter in field 1.
    EXPECT_TRUE(wrapper.ParseFromString(envelope.serializedstate()));
    return (id == "f3df8d05" ? "SKIP(" : "WHILE(") + Shape(wrapper.filter()) + ")";
  }
  if (id == "e560ec58") return "A";
  if (id == "36affe15") return "B";
  if (id == "be2b7415") return "C";
  if (id == "f1482e61") return "X";
  // An unlisted kind prints its id after a question mark, so it fails the comparison and names
  // itself in the message.
  return "?" + id;
}

// SKIP and WHILE bind tightest, then AND, then OR, and a group holding one term leaves no trace in
// the tree. An unclosed group is accepted at the end of the string, while an unmatched closing
// parenthesis is refused. Operators are upper case and set off by spaces or parentheses; a tab
// does not serve. Names of lists, wrappers and comparators are known to the name table but cannot
// be used as terms.
TEST(FilterLanguageTest, PrecedenceGroupsTermsAndMalformedStringsFail) {
  const std::string a = "PrefixFilter('a')", b = "PageFilter(2)", c = "KeyOnlyFilter()",
                    x = "FirstKeyOnlyFilter()";
  struct Case {
    std::string text;
    std::string shape;  // "fail" when the string does not parse.
  };
  const std::vector<Case> cases = {
      {a + " AND " + b + " AND " + c, "ALL[A,B,C]"},
      {a + " OR " + b + " OR " + c, "ONE[A,B,C]"},
      {a + " AND " + b + " OR " + c, "ONE[ALL[A,B],C]"},
      {a + " OR " + b + " AND " + c, "ONE[A,ALL[B,C]]"},
      {"SKIP " + a + " AND " + b, "ALL[SKIP(A),B]"},
      {"SKIP WHILE " + a, "SKIP(WHILE(A))"},
      {"(" + a + " OR " + b + " AND " + c + ")", "ONE[A,ALL[B,C]]"},
      {x + " AND (" + a + ") OR " + b, "ONE[ALL[X,A],B]"},
      {"(" + a + ")AND(" + b + ")", "ALL[A,B]"},
      {"( " + a + " OR " + b, "ONE[A,B]"},
      {a + " " + b, "fail"},
      {"(" + a + ") " + b, "fail"},
      {a + " SKIP " + b, "fail"},
      {a + " )", "fail"},
      {"(" + a + " OR " + b + "))", "fail"},
      {a + " OR " + b + ")", "fail"},
      {"OR " + a, "fail"},
      {"( OR " + a + ")", "fail"},
      {"SKIP", "fail"},
      {a + " SKIP", "fail"},
      {"SKIP ( )", "fail"},
      {a + " or " + b, "fail"},
      {a + "\tOR " + b, "fail"},
      {"", "fail"},
      {"   ", "fail"},
      {"()", "fail"},
      {"(", "fail"},
      {"PrefixFilter('a'", "fail"},
      {"PrefixFilter", "fail"},
      {"NoSuchFilter('a')", "fail"},
      {std::string(101, 'F') + "('a')", "fail"},
      {"FilterList('a')", "fail"},
      {"SkipFilter('a')", "fail"},
      {"WhileMatchFiter('a')", "fail"},
      {"BinaryComparator('a')", "fail"},
  };
  for (const Case& test : cases) {
    const ExactText exact(test.text);
    FilterSerializer serializer(exact.bytes.get(), exact.len);
    const FilterMsg* envelope = serializer.parseFilter();
    // A null envelope becomes "fail" before Shape is called, since Shape takes a reference and
    // would dereference it.
    EXPECT_EQ(envelope != nullptr ? Shape(*envelope) : "fail", test.shape) << test.text;
  }
}

// Parentheses group without adding depth; every list, skip and while-match adds one level.
TEST(FilterLanguageTest, TreesOfMoreThanAHundredFiltersDeepAreRefused) {
  // The leaf counts as a level too: 99 SKIPs and a leaf make 100 levels and pass, while 100 SKIPs
  // make 101 and fail. Fifty pairs of WHILE SKIP are also 100 wrappers, so the two kinds share one
  // limit.
  const std::string a = "PrefixFilter('a')";
  const auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const auto lists = [&](int count) {
    std::string text = a;
    // The parentheses keep the inner list separate, so two rounds give ALL[ALL[A,A],A]. Without
    // them the ANDs would join into one flat list and the depth would not grow.
    for (int i = 0; i < count; ++i) text = "(" + text + " AND " + a + ")";
    return text;
  };
  const auto shapeOfLists = [](int count) {
    std::string shape = "A";
    for (int i = 0; i < count; ++i) shape = "ALL[" + shape + ",A]";
    return shape;
  };
  struct Case {
    std::string text;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {repeat("SKIP ", 99) + a, repeat("SKIP(", 99) + "A" + repeat(")", 99)},
      {repeat("SKIP ", 100) + a, "fail"},
      {repeat("WHILE SKIP ", 50) + a, "fail"},
      {lists(99), shapeOfLists(99)},
      {lists(100), "fail"},
      {repeat("(", 10'000) + a + repeat(")", 10'000), "A"},
  };
  for (const Case& test : cases) {
    const ExactText exact(test.text);
    FilterSerializer serializer(exact.bytes.get(), exact.len);
    const FilterMsg* envelope = serializer.parseFilter();
    // The message is cut to 80 characters because the text with 10,000 parentheses on each side is
    // 20,017 characters long.
    EXPECT_EQ(envelope != nullptr ? Shape(*envelope) : "fail", test.shape)
        << test.text.substr(0, 80);
  }
}

// A run of one operator is one list, built in time linear in its terms.
TEST(FilterLanguageTest, FlatListsOfTwoHundredThousandTermsKeepTheirOrder) {
  // The terms carry their own index as the prefix, so a lost, repeated or moved term shows up when
  // the list is read back. Being flat, the list stays within the depth limit whatever its length.
  constexpr int kTerms = 200'000;
  for (const std::string op : {" OR ", " AND "}) {
    std::string text;
    for (int i = 0; i < kTerms; ++i) {
      if (i > 0) text += op;
      text += "PrefixFilter('" + std::to_string(i) + "')";
    }
    const ExactText exact(text);
    FilterSerializer serializer(exact.bytes.get(), exact.len);
    const FilterMsg* envelope = serializer.parseFilter();
    ASSERT_NE(envelope, nullptr) << op;
    FilterListProto list;
    ASSERT_TRUE(list.ParseFromString(envelope->serializedstate()));
    EXPECT_EQ(list.operator_(),
              op == " OR " ? FilterListProto::MUST_PASS_ONE : FilterListProto::MUST_PASS_ALL);
    // Fatal on a mismatch, because the loop below indexes up to kTerms and a shorter list would be
    // read out of range.
    ASSERT_EQ(list.filters_size(), kTerms);
    int inOrder = 0;
    for (int i = 0; i < kTerms; ++i) {
      PrefixFilterProto prefix;
      // The matches are counted and compared once, so a broken order gives one failure message
      // instead of up to 200,000. The && chain parses the state only when the kind is right.
      inOrder += list.filters(i).id() == "e560ec58" &&
                 prefix.ParseFromString(list.filters(i).serializedstate()) &&
                 prefix.prefix() == std::to_string(i);
    }
    EXPECT_EQ(inOrder, kTerms) << op;
  }
}

TEST(FilterLanguageTest, EachNameHasTheKindIdOfTheTableServers) {
  const std::vector<std::pair<std::string, uint32_t>> ids = {
      {"ColumnCountGetFilter", 0x186c38c3},
      {"ColumnPaginationFilter", 0x8285f556},
      {"ColumnPrefixFilter", 0x9c81c84e},
      {"ColumnRangeFilter", 0x1aad36f1},
      {"DependentColumnFilter", 0x1327171f},
      {"FamilyFilter", 0x80e32faa},
      {"FilterList", 0xa42ebf64},
      {"FirstKeyOnlyFilter", 0xf1482e61},
      {"FirstKeyValueMatchingQualifiersFilter", 0x27a7bb52},
      {"FuzzyRowFilter", 0xd5cd0f36},
      {"InclusiveStopFilter", 0xe73dbdb8},
      {"KeyOnlyFilter", 0xbe2b7415},
      {"MultipleColumnPrefixFilter", 0x4705b87e},
      {"PageFilter", 0x36affe15},
      {"PrefixFilter", 0xe560ec58},
      {"QualifierFilter", 0xe56c8254},
      {"RandomRowFilter", 0x69918e01},
      {"RowFilter", 0x469dbd04},
      {"SingleColumnValueFilter", 0x3d83d73d},
      {"SingleColumnValueExcludeFilter", 0x8f3d668d},
      {"SkipFilter", 0xf3df8d05},
      {"TimestampsFilter", 0xf97998a3},
      {"ValueFilter", 0xac0ecadb},
      {"WhileMatchFiter", 0xa96ebe5a},
      {"BinaryComparator", 0x05f39865},
      {"BinaryPrefixComparator", 0xdf087157},
      {"BitComparator", 0x6d0837d5},
      {"NullComparator", 0x8543f5eb},
      {"RegexStringComparator", 0xe2d7ba40},
      {"SubstringComparator", 0x0f960e99},
  };
  for (const auto& [name, id] : ids) {
    // A pointer is returned so that an unknown name, null, differs from every numeric id. The
    // fatal check comes before the dereference.
    const uint32_t* found = FilterIdOf(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(*found, id) << name;
    // A term of each filter name that makes a filter carries the id, in eight digits.
    if (const auto filter = VeskCFilter::createFilter(id)) {
      EXPECT_EQ(filter->filterName(), name);
      // The bare name has no opening parenthesis, so no term may come back. The same variable is
      // then reused for the text with one.
      std::unique_ptr<VeskCFilter> term = VeskCFilter::extractFilter(name.data(), name.size(), 0);
      EXPECT_EQ(term, nullptr) << "no parenthesis: " << name;
      const std::string text = name + "()";
      term = VeskCFilter::extractFilter(text.data(), text.size(), 0);
      // Empty parentheses must be enough for extractFilter whatever the kind. Whether the
      // arguments suit it is decided later: MultipleColumnPrefixFilter() is refused by
      // parseFilter.
      ASSERT_NE(term, nullptr) << name;
      EXPECT_EQ(term->hashCode(), id);
    }
  }
  // Lookup goes by exact spelling and case: the table's entry is WhileMatchFiter, and rowfilter
  // does not find RowFilter.
  EXPECT_EQ(FilterIdOf("WhileMatchFilter"), nullptr);
  EXPECT_EQ(FilterIdOf("KeySamplingFilter"), nullptr);
  EXPECT_EQ(FilterIdOf("rowfilter"), nullptr);
}

// A comparison's bytes: the operator (field 1) and the comparator (field 2) of the given kind and
// state.
std::string Comparison(char op, const std::string& kind, const std::string& state) {
  // A single char holds the length, which is a valid protobuf length only up to 127, so states
  // passed here must stay short.
  const std::string comparator = "\x0a\x08"s + kind + "\x12" + char(state.size()) + state;
  // The result is 16 bytes longer than the state: 4 here and 12 in the comparator. That is where
  // the 16 + 3 in the cases comes from, for a three-byte state such as "\x0a\x01x". The operator
  // is appended as a char, so operator 0 is kept as a real byte.
  return "\x08"s + op + "\x12" + char(comparator.size()) + comparator;
}

// Spaces and commas both separate arguments, and a run of them counts as one, so (3,,,4) has two
// arguments. Only '' makes an empty one. A quote inside an unquoted argument is plain text, as in
// a'(b'. A comparator is split at its first colon, so regexstring:a:b has the value a:b.
TEST(FilterLanguageTest, ArgumentsFillEachKindsState) {
  const std::string binaryAbc = Comparison('\x02', "05f39865",
                                           "\x0a\x03"
                                           "abc");
  struct Case {
    std::string text;
    std::string state;  // Kind and state bytes, or "fail".
  };
  // What an empty argument does depends on the kind: PageFilter('') leaves field 1 out, but the
  // empty timestamp in (5, '', 7) is stored as 0. Column prefixes are sorted by bytes, except that
  // a longer prefix precedes the one it extends: b, ab, a becomes ab, a, b, with duplicates kept.
  // The digits of a fuzzy mask become bytes, so '010' is stored as 00 01 00.
  const std::vector<Case> cases = {
      // Family, qualifier, comparison.
      {"SingleColumnValueFilter('f', 'q', =, 'binary:abc')",
       "3d83d73d:\x0a"s + char(binaryAbc.size()) + binaryAbc +
           "\x12\x01"
           "f"
           "\x1a\x01"
           "q"},
      {"SingleColumnValueFilter('f', 'q', =, 'binary:abc', true, FALSE)",
       "3d83d73d:\x0a"s + char(binaryAbc.size()) + binaryAbc +
           "\x12\x01"
           "f"
           "\x1a\x01"
           "q"
           "\x20\x01\x28\x00"s},
      {"SingleColumnValueFilter('f', 'q', =, 'binary:abc', yes, false)", "fail"},
      {"SingleColumnValueFilter('f', 'q', =)", "fail"},
      {"SingleColumnValueExcludeFilter('', '', '', '')", "8f3d668d:\x0a\x02\x0a\x00"s},
      // Quotes: doubled ones are one; two alone are an empty argument, which sets nothing.
      {"PrefixFilter('it''s')",
       "e560ec58:\x0a\x04"
       "it's"},
      {"PrefixFilter('''')", "e560ec58:\x0a\x01'"},
      {"PrefixFilter('')", "e560ec58:"},
      {"PrefixFilter(a'(b')",
       "e560ec58:\x0a\x05"
       "a'(b'"},
      {"PrefixFilter('a', 'b')", "fail"},
      {"PrefixFilter('a'x)", "fail"},
      {"PrefixFilter('a'')", "fail"},
      {"ColumnPaginationFilter(3 4)", "8285f556:\x08\x03\x10\x04"},
      {"ColumnPaginationFilter(3,,,4)", "8285f556:\x08\x03\x10\x04"},
      // Booleans.
      {"KeyOnlyFilter(TRUE)", "be2b7415:\x08\x01"},
      {"KeyOnlyFilter(faLSe)", "be2b7415:\x08\x00"s},
      {"KeyOnlyFilter(yes)", "fail"},
      {"KeyOnlyFilter(1)", "fail"},
      {"KeyOnlyFilter('true ')", "fail"},
      {"KeyOnlyFilter(true, true)", "fail"},
      // Longs: digits only, up to the largest signed 64-bit value.
      {"PageFilter(9223372036854775807)",
       "36affe15:\x08\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x10\x00"s},
      {"PageFilter(9223372036854775808)", "fail"},
      {"PageFilter(99999999999999999999)", "fail"},
      {"PageFilter(-1)", "fail"},
      {"PageFilter(1x)", "fail"},
      {"PageFilter('')", "36affe15:\x10\x00"s},
      {"TimestampsFilter(5, '', 7)", "f97998a3:\x0a\x03\x05\x00\x07"s},
      {"TimestampsFilter(5, x)", "fail"},
      // Ints: digits only, up to the largest signed 32-bit value.
      {"ColumnCountGetFilter(12)", "186c38c3:\x08\x0c"},
      {"ColumnCountGetFilter(12abc)", "fail"},
      {"ColumnCountGetFilter(abc)", "fail"},
      {"ColumnCountGetFilter(-5)", "fail"},
      {"ColumnCountGetFilter(5x)", "fail"},
      {"ColumnCountGetFilter(2147483647)", "186c38c3:\x08\xff\xff\xff\xff\x07"},
      {"ColumnCountGetFilter(2147483648)", "fail"},
      {"ColumnCountGetFilter(12345678901)", "fail"},
      {"ColumnPaginationFilter(abc, -1)", "fail"},
      {"ColumnPaginationFilter(3, -1)", "fail"},
      // Operators and comparators.
      {"RowFilter(<=, 'binary:x')",
       "469dbd04:\x0a"s + char(16 + 3) + Comparison('\x01', "05f39865", "\x0a\x01x")},
      {"RowFilter(<, 'binaryprefix:x')",
       "469dbd04:\x0a"s + char(16 + 3) + Comparison('\x00', "df087157", "\x0a\x01x")},
      {"RowFilter(!=, 'regexstring:a:b')", "469dbd04:\x0a"s + char(16 + 5) +
                                               Comparison('\x03', "e2d7ba40",
                                                          "\x0a\x03"
                                                          "a:b")},
      {"ValueFilter(>=, 'substring:s')",
       "ac0ecadb:\x0a"s + char(16 + 3) + Comparison('\x04', "0f960e99", "\x0a\x01s")},
      {"QualifierFilter(>, 'binary:')",
       "e56c8254:\x0a"s + char(16 + 2) + Comparison('\x05', "05f39865", "\x0a\x00"s)},
      {"FamilyFilter('', '')", "80e32faa:\x0a\x00"s},
      {"RowFilter(<==, ':x')", "fail"},
      {"RowFilter(=, 'binaryx:x')", "fail"},
      {"RowFilter(=, 'bin:a')", "fail"},
      {"RowFilter(=, ':a')", "fail"},
      {"RowFilter(=, 'r:a')", "fail"},
      {"RowFilter(=, 'nocolon')", "fail"},
      {"RowFilter(=)", "fail"},
      // Columns, rows and keys.
      {"ColumnRangeFilter('', '', 'z', true)", "1aad36f1:\x1a\x01z\x20\x01"},
      {"ColumnRangeFilter('', bad, 'z', true)", "fail"},
      {"ColumnRangeFilter('a', false, 'z', TRUE)",
       "1aad36f1:\x0a\x01"
       "a\x10\x00\x1a\x01z\x20\x01"s},
      {"ColumnRangeFilter('a', no, 'z', true)", "fail"},
      {"ColumnPrefixFilter('p')", "9c81c84e:\x0a\x01p"},
      {"InclusiveStopFilter('k')", "e73dbdb8:\x0a\x01k"},
      {"FirstKeyOnlyFilter()", "f1482e61:"},
      {"FirstKeyOnlyFilter('x')", "fail"},
      {"FirstKeyValueMatchingQualifiersFilter()", "fail"},
      {"MultipleColumnPrefixFilter()", "fail"},
      {"FirstKeyValueMatchingQualifiersFilter('a', '', 'b')",
       "27a7bb52:\x0a\x01"
       "a\x0a\x00\x0a\x01"
       "b"s},
      {"MultipleColumnPrefixFilter(b, ab, a)",
       "4705b87e:\x0a\x02"
       "ab\x0a\x01"
       "a\x0a\x01"
       "b"},
      {"MultipleColumnPrefixFilter(c, a, c)",
       "4705b87e:\x0a\x01"
       "a\x0a\x01"
       "c\x0a\x01"
       "c"},
      {"MultipleColumnPrefixFilter(abc, ab)",
       "4705b87e:\x0a\x03"
       "abc\x0a\x02"
       "ab"},
      {"FuzzyRowFilter('abc', '010')",
       "d5cd0f36:\x0a\x0a\x0a\x03"
       "abc\x12\x03\x00\x01\x00"s},
      {"FuzzyRowFilter('abc', '012')", "fail"},
      {"FuzzyRowFilter('ab', '010')", "fail"},
      {"FuzzyRowFilter('abc')", "fail"},
      {"RandomRowFilter(0.25)", "69918e01:\x0d\x00\x00\x80\x3e"s},
      {"RandomRowFilter(.25)", "69918e01:\x0d\x00\x00\x80\x3e"s},
      {"RandomRowFilter(1)", "69918e01:\x0d\x00\x00\x80\x3f"s},
      {"RandomRowFilter(0.25x)", "fail"},
      {"RandomRowFilter(7)", "fail"},
      {"RandomRowFilter(-1)", "fail"},
      {"RandomRowFilter(nan)", "fail"},
      {"RandomRowFilter(0.5.5)", "fail"},
      {"RandomRowFilter(.)", "fail"},
      {"RandomRowFilter(x)", "fail"},
      {"RandomRowFilter(0.2500000000000000000)", "fail"},
      {"DependentColumnFilter('f', 'q', true, =, 'binary:v')",
       "1327171f:\x0a\x13"s + Comparison('\x02', "05f39865", "\x0a\x01v") +
           "\x12\x01"
           "f\x1a\x01q\x20\x01"},
      {"DependentColumnFilter('f', 'q')",
       "1327171f:\x0a\x00\x12\x01"
       "f\x1a\x01q"s},
      {"DependentColumnFilter('f', 'q', true, =, '')", "fail"},
      {"DependentColumnFilter('f')", "fail"},
      {"DependentColumnFilter('f', 'q', true, =, 'binary:v', x)", "fail"},
  };
  for (const Case& test : cases) EXPECT_EQ(LeafState(test.text), test.state) << test.text;
}

TEST(FilterLanguageTest, AnArgumentThatRunsOutOfTheStringIsRefused) {
  // The second text is still open at its end, because its last two quotes are read as one literal
  // quote. The third is unquoted and has no separator or closing parenthesis to end it.
  for (const std::string text : {"'abc", "'ab''", "abc", "'"}) {
    const ExactText exact(text);
    std::vector<std::string> args;
    // The start and end offsets span the whole buffer, so the scan reaches the end of the
    // allocation and one step more would be caught.
    EXPECT_EQ(VeskCFilter::getFilterArguments(exact.bytes.get(), exact.len, &args, 0, exact.len),
              22)
        << text;
  }
}

TEST(FilterLanguageTest, AnEnvelopeIsKeptUntilReleasedAndThenBuiltAlike) {
  const std::string text = "PrefixFilter('a') OR PageFilter(3)";
  FilterSerializer serializer(text.data(), static_cast<uint32_t>(text.size()));
  const FilterMsg* first = serializer.parseFilter();
  ASSERT_NE(first, nullptr);
  // Saved as a string because first may not be used once the envelope has been released.
  const std::string bytes = first->SerializeAsString();
  // Asking again before a release returns the same object, not a second parse.
  EXPECT_EQ(serializer.getFilterMsg(), first);
  serializer.releaseFilterMsg();
  const FilterMsg* again = serializer.getFilterMsg();
  ASSERT_NE(again, nullptr);
  // Only the bytes are compared: after a release the new envelope may live at another address.
  EXPECT_EQ(again->SerializeAsString(), bytes);
}

TEST(FilterLanguageTest, ThreadsParsingAtFirstUseEachGetTheirOwnTree) {
  // In a process of its own, started afresh, so that the name table is filled by these threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a newly started copy of the test binary, where
  // earlier tests have not run. Failures inside the child are reported through its exit code, so
  // the threads count successes instead of using assertions.
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::atomic<int> good = 0;
        for (int t = 0; t < 8; ++t) {
          // The index is captured by value, because the loop changes it while threads run. The
          // counter is shared by reference and outlives them, since they are joined before it is
          // read.
          threads.emplace_back([&good, t] {
            const std::string text = "PrefixFilter('" + std::to_string(t) + "') AND PageFilter(" +
                                     std::to_string(t) + ")";
            FilterSerializer serializer(text.data(), static_cast<uint32_t>(text.size()));
            const FilterMsg* envelope = serializer.parseFilter();
            FilterListProto list;
            // The prefix must be the thread's own number, so a tree mixed up with another thread's
            // is not counted.
            if (envelope != nullptr && list.ParseFromString(envelope->serializedstate()) &&
                list.filters_size() == 2 && list.filters(0).id() == "e560ec58") {
              PrefixFilterProto prefix;
              if (prefix.ParseFromString(list.filters(0).serializedstate()) &&
                  prefix.prefix() == std::to_string(t)) {
                ++good;
              }
            }
          });
        }
        for (std::thread& thread : threads) thread.join();
        std::exit(good == 8 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CReadFilterTest, GetsAndScansKeepAParsedFilterOrNone) {
  VeskCGet get(reinterpret_cast<const uint8_t*>("k"), 1);
  VeskCScan scan;
  const std::string good = "PageFilter(10)";
  const std::string bad = "PageFilter(10";
  // The std::function pairs let one body run against both the get and the scan, whose types
  // differ. The first pair spells out its type so that the second braced list can convert to it.
  for (auto [set, lent] :
       {std::pair<std::function<int(const char*, size_t)>, std::function<FilterMsg*()>>{
            [&](const char* f, size_t n) { return get.setFilter(f, n); },
            [&] { return get.getFilterMsg(); }},
        {[&](const char* f, size_t n) { return scan.setFilter(f, n); },
         [&] { return scan.getFilterMsg(); }}}) {
    EXPECT_EQ(lent(), nullptr);
    // Fatal, because the filter is dereferenced two lines below.
    ASSERT_EQ(set(good.data(), good.size()), 0);
    ASSERT_NE(lent(), nullptr);
    EXPECT_EQ(lent()->id(), "36affe15");
    // A length given as a negative 32-bit number, a null string and a bad one: none is kept.
    EXPECT_EQ(set(good.data(), static_cast<size_t>(int64_t{-1})), 22);
    EXPECT_EQ(lent(), nullptr);
    // A good filter is set again so that the null seen after the next failure proves the old one
    // was dropped, not merely that none was there.
    ASSERT_EQ(set(good.data(), good.size()), 0);
    EXPECT_EQ(set(nullptr, 4), 22);
    EXPECT_EQ(lent(), nullptr);
    EXPECT_EQ(set(bad.data(), bad.size()), 22);
    EXPECT_EQ(lent(), nullptr);
    // The string needs no NUL: only its length counts.
    ASSERT_EQ(set("PageFilter(10)garbage", good.size()), 0);
    // The length passed is 14, which ends at the closing parenthesis, so "garbage" is never part
    // of the filter.
    EXPECT_EQ(lent()->serializedstate(), "\x08\x0a\x10\x00"s);
  }
  // A request gives the envelope back, and the next request gets an equal one.
  FilterMsg* lent = get.getFilterMsg();
  // Copied before the release, after which lent must no longer be read.
  const std::string bytes = lent->SerializeAsString();
  get.releaseFilterMsg(lent);
  // Releasing null is allowed and must not disturb the filter, as the next line confirms.
  get.releaseFilterMsg(nullptr);
  EXPECT_EQ(get.getFilterMsg()->SerializeAsString(), bytes);
}

// ---- Through the stand-in ---------------------------------------------------------------------

class FilterScanTest : public TableTest {};

// The page must carry over from one tablet to the next. Five matching rows lie before the cut, so
// a page of ten ends at r09; a count begun afresh in the second tablet would run on to r14. The
// row a0 must not use up a place in the page either.
TEST_F(FilterScanTest, APageFilterLimitsAScanOverTabletsToItsPage) {
  // Thirty rows under r, cut between r04 and r05, and rows before and after that the prefix
  // refuses.
  InodeRef table = MakeTable("/t", {"r05"});
  std::vector<PutRow> first, second;
  first.push_back({"a0", {{1, Cell("q", 1, "v")}}});
  for (int i = 0; i < 30; ++i) {
    // Single digits are padded so that byte order matches numeric order; without the zero, r10
    // would sort before r2.
    const std::string key = (i < 10 ? "r0" : "r") + std::to_string(i);
    (i < 5 ? first : second).push_back({key, {{1, Cell("q", 1, "v")}}});
  }
  second.push_back({"s0", {{1, Cell("q", 1, "v")}}});
  // The rows are put in two batches, one for the keys below r05 and one for the rest, so neither
  // batch crosses the cut.
  ASSERT_EQ(Put(*table, first), 0);
  ASSERT_EQ(Put(*table, second), 0);

  const auto scanKeys = [&](const std::string& filter) {
    VeskCScan scan;
    scan.setTable("/t", 2);
    EXPECT_EQ(scan.setFilter(filter.data(), filter.size()), 0);
    std::vector<std::string> keys;
    Scanner* scanner = apiCommonGetScanner(&scan, table.get(), client_.get());
    // Starting got at 1 lets the first call happen; after that, a call that yields no rows ends
    // the scan.
    for (int got = 1; got > 0;) {
      // The batch owns the results and sinks points at the same objects in the same order, so
      // result i is read through batch[i]. New ones are made for every call.
      std::vector<std::unique_ptr<VeskCResult>> batch;
      std::vector<ApiCommonResult*> sinks;
      for (int i = 0; i < 4; ++i) {
        batch.push_back(
            std::make_unique<VeskCResult>(nullptr, 0, "/t", 2, nullptr, 0, true, false));
        sinks.push_back(batch.back().get());
      }
      EXPECT_EQ(apiCommonScanNext(sinks, table.get(), scanner, &got), 0);
      for (int i = 0; i < got; ++i) {
        const uint8_t* key = nullptr;
        size_t len = 0;
        batch[i]->getKey(&key, &len);
        // The key is copied into a string because the result it came from is destroyed at the end
        // of this round.
        keys.emplace_back(reinterpret_cast<const char*>(key), len);
      }
    }
    // The scanner is closed while it still exists, then deleted here, as this lambda owns it.
    EXPECT_EQ(scanner->Close(), 0);
    delete scanner;
    return keys;
  };
  EXPECT_THAT(
      scanKeys("PrefixFilter('r') AND PageFilter(10)"),
      testing::ElementsAre("r00", "r01", "r02", "r03", "r04", "r05", "r06", "r07", "r08", "r09"));
  EXPECT_EQ(scanKeys("PageFilter(3)").size(), 3u);
  // Of the 32 rows stored, the prefix drops a0 and s0, and no page limit applies.
  EXPECT_EQ(scanKeys("PrefixFilter('r')").size(), 30u);
}

TEST_F(FilterScanTest, AGetCarriesItsFilterToTheServer) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"k", {{1, Cell("q", 1, "v")}}}}), 0);
  // Returns the status of one get for row k, with a null filter meaning that none is set.
  const auto getStatus = [&](const char* filter) {
    VeskCGet get(reinterpret_cast<const uint8_t*>("k"), 1);
    get.setTable("/t", 2);
    if (filter != nullptr) {
      EXPECT_EQ(get.setFilter(filter, std::strlen(filter)), 0);
    }
    std::vector<ApiCommonGet*> gets = {&get};
    const int err = apiCommonGet(gets, false, table.get(), client_.get(), nullptr);
    // The arenas and the result are freed by the caller, and this has to happen before get goes
    // out of scope, since both are reached through it.
    apiCommonFreeArenas(get.getAllocator());
    delete get.getResult();
    return err;
  };
  // The same get without a filter succeeds, so the error below can only come from the filter
  // having reached the server.
  EXPECT_EQ(getStatus(nullptr), 0);
  // The stand-in evaluates no filter in gets, and says so.
  EXPECT_EQ(getStatus("PageFilter(1)"), ENOSYS);
}

}  // namespace
}  // namespace vesk::fs
