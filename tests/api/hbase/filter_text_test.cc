// The filter language as its page tells it: every example there parses, and every refusal there
// says where parsing stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "row_helpers.h"
#include "vesk_hb.h"

namespace vesk::fs::test {
namespace {

using testing::HasSubstr;

// What the page promises, as read from its Markdown, so that a changed example or refusal is
// tested without a change here.
struct Page {
  std::vector<std::string> examples;                         // Its indented lines.
  std::vector<std::pair<std::string, std::string>> refused;  // Text and where it stops.
};

Page ReadPage() {
  // A page that can't be opened yields no lines and an empty Page, which the size checks in the
  // tests turn into a failure.
  std::ifstream in(VESK_DOCS_DIR "/filters.md");
  Page page;
  // Matches a table row whose first cell is a filter in backquotes and whose second begins with
  // "offset" and a number, or with "the end", followed by a comma or colon. The first group is the
  // filter's text, the second the place where it stops.
  const std::regex refusal("^\\| `(.+)` \\| (offset [0-9]+|the end)[,:].*");
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("    ")) page.examples.push_back(line.substr(4));
    if (std::regex_match(line, match, refusal)) page.refused.emplace_back(match[1], match[2]);
  }
  return page;
}

// Each test parses its texts one after another onto a single get that is never sent, so no cluster
// is needed. The trace is attached before the first parse, since the reason for a refusal is told
// there and the call itself returns only a code.
class FilterTextTest : public testing::Test {
 protected:
  FilterTextTest() {
    trace_.Attach();
    EXPECT_EQ(hb_get_create(reinterpret_cast<const byte_t*>("r"), 1, &get_), 0);
  }
  ~FilterTextTest() override { EXPECT_EQ(hb_get_destroy(get_), 0); }

  int32_t Set(const std::string& text) {
    return hb_get_set_filter(get_, reinterpret_cast<const byte_t*>(text.data()),
                             static_cast<int32_t>(text.size()));
  }

  // Grows through a test, so tests that look for one text's message note its size first and search
  // only what was added after.
  TraceFile trace_;
  hb_get_t get_ = nullptr;
};

TEST_F(FilterTextTest, EveryExampleOfThePageParses) {
  const Page page = ReadPage();
  // A floor on the number of examples, without which a page that is missing or laid out
  // differently would pass with nothing tested.
  ASSERT_GE(page.examples.size(), 15U);
  for (const std::string& example : page.examples) EXPECT_EQ(Set(example), 0) << example;
}

TEST_F(FilterTextTest, ARefusalSaysWhereParsingStopped) {
  const Page page = ReadPage();
  ASSERT_GE(page.refused.size(), 5U);
  for (const auto& [text, stop] : page.refused) {
    EXPECT_EQ(Set(text), 22) << text;
    // The page's words become the traced ones: "offset 18" gives "Filter refused at offset 18, at
    // the token '", while "the end" names no token and takes the text's length as its offset.
    const std::string told =
        stop == "the end" ? "Filter refused at its end, offset " + std::to_string(text.size())
                          : "Filter refused at " + stop + ", at the token '";
    EXPECT_THAT(trace_.Text(), HasSubstr(told)) << text;
  }
  // PrefixFilter('a') is 17 characters long and a blank follows, so the lower-case word begins at
  // offset 18.
  EXPECT_EQ(Set("PrefixFilter('a') or PageFilter(1)"), 22);
  EXPECT_THAT(trace_.Text(), HasSubstr("Filter refused at offset 18, at the token 'or'"));
}

// A filter that follows a whole one with no AND or OR between them would stand alone, and the one
// before it would silently mean nothing: the text is refused where the second one begins.
TEST_F(FilterTextTest, TwoFiltersWithoutAnOperatorAreRefusedAtTheSecond) {
  struct Case {
    std::string text;
    int offset;  // Of the second filter; -1 for a text that parses.
    std::string token;
  };
  // Offsets count from 0 over the whole text, brackets and blanks included. In the fourth case the
  // first filter takes 17, " AND " brings it to 22, PageFilter(1) to 35, and after a blank
  // KeyOnlyFilter begins at 36. A bracket, SKIP or WHILE that opens the second filter is itself
  // the token told.
  const std::vector<Case> cases = {
      {"PrefixFilter('c') PageFilter(10)", 18, "PageFilter"},
      {"PrefixFilter('a') PrefixFilter('c')", 18, "PrefixFilter"},
      {"PrefixFilter('a')PageFilter(1)", 17, "PageFilter"},
      {"PrefixFilter('a') AND PageFilter(1) KeyOnlyFilter()", 36, "KeyOnlyFilter"},
      {"(PrefixFilter('a')) (PageFilter(1))", 20, "("},
      {"(PrefixFilter('a')) PageFilter(1)", 20, "PageFilter"},
      {"PrefixFilter('a') (PageFilter(1))", 18, "("},
      {"PrefixFilter('a') SKIP PageFilter(1)", 18, "SKIP"},
      {"PrefixFilter('a') WHILE(PageFilter(1))", 18, "WHILE"},
      {"SKIP PrefixFilter('a') PageFilter(1)", 23, "PageFilter"},
      {"PrefixFilter('a') OR (PageFilter(1) KeyOnlyFilter())", 36, "KeyOnlyFilter"},
      {"PrefixFilter('c') AND PageFilter(10)", -1, ""},
      {"(PrefixFilter('a'))AND(PageFilter(1))", -1, ""},
      {"SKIP(PrefixFilter('a')) OR WHILE (PageFilter(1))", -1, ""},
      {"PrefixFilter('a') AND SKIP WHILE PageFilter(1)", -1, ""},
      {"((PrefixFilter('a') OR PageFilter(1)) AND KeyOnlyFilter())", -1, ""},
      {"  PrefixFilter('a')\t", -1, ""},
  };
  for (const Case& test : cases) {
    const size_t before = trace_.Text().size();
    if (test.offset < 0) {
      // Should a good text be refused, the failure shows the reason from the trace.
      EXPECT_EQ(Set(test.text), 0) << test.text << trace_.Text().substr(before);
      continue;
    }
    EXPECT_EQ(Set(test.text), 22) << test.text;
    EXPECT_THAT(trace_.Text().substr(before),
                HasSubstr("Filter refused at offset " + std::to_string(test.offset) +
                          ", at the token '" + test.token + "'"))
        << test.text;
  }
}

// One rule for every argument: a wrong one is refused at the offset of its filter, and a tree too
// deep at the filter that makes it so.
TEST_F(FilterTextTest, EveryWrongArgumentIsRefusedWhereItsFilterBegins) {
  std::string deep;
  // A hundred wrappers around one filter, one more than the parser takes.
  for (int i = 0; i < 100; ++i) deep += "SKIP ";
  struct Case {
    std::string text;
    int offset;
    std::string token;
  };
  // The offset is that of the filter's name and not of the bad argument: after "PrefixFilter('a')
  // AND " it is 22, though abc stands further on. For a tree too deep it is the first SKIP of the
  // chain, the outermost filter.
  const std::vector<Case> cases = {
      {"ColumnCountGetFilter(abc)", 0, "ColumnCountGetFilter"},
      {"ColumnCountGetFilter(-5)", 0, "ColumnCountGetFilter"},
      {"ColumnCountGetFilter(5x)", 0, "ColumnCountGetFilter"},
      {"PrefixFilter('a') AND ColumnPaginationFilter(abc, -1)", 22, "ColumnPaginationFilter"},
      {"RandomRowFilter(7)", 0, "RandomRowFilter"},
      {"RandomRowFilter(-1)", 0, "RandomRowFilter"},
      {"RandomRowFilter(nan)", 0, "RandomRowFilter"},
      {"RandomRowFilter(0.5x)", 0, "RandomRowFilter"},
      {"KeyOnlyFilter() OR RowFilter(=, 'bin:a')", 19, "RowFilter"},
      {"RowFilter(=, ':a')", 0, "RowFilter"},
      {"PrefixFilter('a'x)", 0, "PrefixFilter"},
      {"DependentColumnFilter('f', 'q', true, =, 'binary:v', x)", 0, "DependentColumnFilter"},
      {"FirstKeyOnlyFilter('x')", 0, "FirstKeyOnlyFilter"},
      {"(MultipleColumnPrefixFilter())", 1, "MultipleColumnPrefixFilter"},
      {"PageFilter(1x)", 0, "PageFilter"},
      {"TimestampsFilter(5, -6)", 0, "TimestampsFilter"},
      {deep + "PageFilter(1)", 0, "SKIP"},
      {"PrefixFilter('a') AND " + deep + "PageFilter(1)", 22, "SKIP"},
  };
  for (const Case& test : cases) {
    const size_t before = trace_.Text().size();
    EXPECT_EQ(Set(test.text), 22) << test.text;
    EXPECT_THAT(trace_.Text().substr(before),
                HasSubstr("Filter refused at offset " + std::to_string(test.offset) +
                          ", at the token '" + test.token + "'"))
        << test.text;
  }
  // Dropping the first "SKIP " leaves 99, which still parse, so the two sides of the depth limit
  // are both held.
  EXPECT_EQ(Set(deep.substr(5) + "PageFilter(1)"), 0);
}

// The usual slips, each told by what is wrong with it beside where parsing stopped.
TEST_F(FilterTextTest, ARefusalNamesTheSlip) {
  // Upper case alone makes no operator: an AND with nothing after it and an OR followed by a tab
  // are both taken for filter names. The twenty-digit number has only digits but exceeds 64 bits,
  // and is refused as no number too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PrefixFilter('a') and PageFilter(1)",
       "'and' is read as a filter there: an operator is upper case"},
      {"PrefixFilter('a') AND", "'AND' is read as a filter there"},
      {"PrefixFilter('a') OR\tPageFilter(1)", "'OR' is read as a filter there"},
      {"PrefixFilter('a') SKIP PageFilter(1)",
       "SKIP wraps the filter after it, and joins it to none before it"},
      {"PageFilter(-1)", "'-1' is no number: one is decimal digits without a sign"},
      {"TimestampsFilter(5, 99999999999999999999)", "'99999999999999999999' is no number"},
      {"ColumnRangeFilter('a', yes, 'c', false)", "'yes' is neither true nor false"},
  };
  for (const auto& [text, told] : cases) {
    const size_t before = trace_.Text().size();
    EXPECT_EQ(Set(text), 22) << text;
    EXPECT_THAT(trace_.Text().substr(before), HasSubstr(told)) << text;
  }
  // Here the second word is a real filter and only the operator is lacking, so the hint about a
  // word read as a filter would mislead and must not appear.
  const size_t before = trace_.Text().size();
  EXPECT_EQ(Set("PrefixFilter('c') PageFilter(10)"), 22);
  EXPECT_THAT(trace_.Text().substr(before), testing::Not(HasSubstr("read as a filter")));
}

}  // namespace
}  // namespace vesk::fs::test
