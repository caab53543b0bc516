#include "table/range_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::fs {
namespace {

struct Span {
  std::string start;
  std::string end;
};

// [b, d), [f, h), [h, k), [m, end of table)
RangeMap<const Span*> MapOf(const std::vector<Span>& spans) {
  RangeMap<const Span*> map;
  for (const Span& span : spans) EXPECT_TRUE(map.Insert(span.start, span.end, &span));
  return map;
}

const std::vector<Span> kSpans = {{"b", "d"}, {"f", "h"}, {"h", "k"}, {"m", ""}};

struct OverlapCase {
  std::string st;
  std::string en;
  std::string first;  // The start key of the first range met; "-" for none.
};

class RangeMapOverlapTest : public testing::TestWithParam<OverlapCase> {};

TEST_P(RangeMapOverlapTest, ReportsTheFirstRangeThatMeetsTheInterval) {
  const RangeMap<const Span*> map = MapOf(kSpans);
  const auto* found = map.FindFirstInRange(GetParam().st, GetParam().en);
  EXPECT_EQ(found != nullptr ? (*found)->start : "-", GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeMapOverlapTest,
    testing::Values(
        // Point lookups: the start is in, the end is out.
        OverlapCase{"b", "b", "b"}, OverlapCase{"c", "c", "b"}, OverlapCase{"d", "d", "-"},
        OverlapCase{"a", "a", "-"}, OverlapCase{"h", "h", "h"}, OverlapCase{"zz", "zz", "m"},
        // A prefix sorts first.
        OverlapCase{"cz", "cz", "b"}, OverlapCase{"d\x01", "d\x01", "-"},
        // Ranges that hold one whole cached range, or more, meet it although no cached range
        // covers either of their ends.
        OverlapCase{"e", "l", "f"}, OverlapCase{"a", "e", "b"}, OverlapCase{"e", "", "f"},
        OverlapCase{"", "a", "-"}, OverlapCase{"d", "f", "-"}, OverlapCase{"k", "m", "-"},
        OverlapCase{"k", std::string("m\0", 2), "m"}, OverlapCase{"c", "g", "b"}));

TEST(RangeMapTest, RemovesOnlyARangeWithTheSameEnd) {
  RangeMap<const Span*> map = MapOf(kSpans);
  EXPECT_FALSE(map.Remove("f", "g"));
  EXPECT_TRUE(map.Remove("f", "h"));
  EXPECT_EQ(map.EntryLookup("g"), nullptr);
  EXPECT_EQ(map.size(), 3U);
  EXPECT_FALSE(map.Insert("b", "c", &kSpans[0]));
}

}  // namespace
}  // namespace vesk::fs
