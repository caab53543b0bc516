/*
 * Checks which table path VeskTableMappingRules gives a name, with "none" in the table for no
 * mapping.
 */
#include "cluster/table_mapping_rules.h"

#include <gtest/gtest.h>

namespace vesk::fs {
namespace {

TEST(TableMappingRulesTest, MapsANameByTheFirstRuleThatMatches) {
  // A pattern matches anywhere in the name unless anchored, so t1.* takes xt1abc. A path that ends
  // in a slash gets the name appended, while /fixed is used as it stands.
  const struct {
    const char *rules, *name, *path;
  } cases[] = {
      {"t1.*:/tables/,*:/default", "xt1abc", "/tables/xt1abc"},
      {"t1.*:/tables/,*:/default", "other", "/default/other"},
      {"*:/first,,*:/last/", "t", "/last/t"},
      {"^t1$:/fixed", "t1", "/fixed"},
      {"^t1$:/fixed", "t12", "none"},
      {"abc:/x/,ab.*:/y/", "abd", "/y/abd"},
      {"a:/x/,a|b:/y/", "b", "none"},  // The second is a duplicate: the first matches its text.
      {"t1:/a/, *:/b/", "other", "/b/other"},
      {"(:/bad/,t:/a:b,t,*:,t:/good/", "t", "/good/t"},
      {"t::/doubled/,t:/good/", "t", "/good/t"},
      {"*::/doubled/", "t", "none"},
      {"", "t", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VeskTableMappingRules(c.rules).getTablePath(c.name).value_or("none"), c.path)
        << c.rules;
  }
}

}  // namespace
}  // namespace vesk::fs
