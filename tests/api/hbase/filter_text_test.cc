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

struct Page {
  std::vector<std::string> examples;                         // Its indented lines.
  std::vector<std::pair<std::string, std::string>> refused;  // Text and where it stops.
};

Page ReadPage() {
  std::ifstream in(VESK_DOCS_DIR "/filters.md");
  Page page;
  const std::regex refusal("^\\| `(.+)` \\| (offset [0-9]+|the end)[,:].*");
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("    ")) page.examples.push_back(line.substr(4));
    if (std::regex_match(line, match, refusal)) page.refused.emplace_back(match[1], match[2]);
  }
  return page;
}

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

  TraceFile trace_;
  hb_get_t get_ = nullptr;
};

TEST_F(FilterTextTest, EveryExampleOfThePageParses) {
  const Page page = ReadPage();
  ASSERT_GE(page.examples.size(), 15U);
  for (const std::string& example : page.examples) EXPECT_EQ(Set(example), 0) << example;
}

TEST_F(FilterTextTest, ARefusalSaysWhereParsingStopped) {
  const Page page = ReadPage();
  ASSERT_GE(page.refused.size(), 5U);
  for (const auto& [text, stop] : page.refused) {
    EXPECT_EQ(Set(text), 22) << text;
    const std::string told =
        stop == "the end" ? "Filter refused at its end, offset " + std::to_string(text.size())
                          : "Filter refused at " + stop + ", at the token '";
    EXPECT_THAT(trace_.Text(), HasSubstr(told)) << text;
  }
  EXPECT_EQ(Set("PrefixFilter('a') or PageFilter(1)"), 22);
  EXPECT_THAT(trace_.Text(), HasSubstr("Filter refused at offset 18, at the token 'or'"));
}

}  // namespace
}  // namespace vesk::fs::test
