/*
 * Checks how name=value words become per-cluster options and how they are read back. The first
 * test parses into the process-wide Security instance, the second fills an object of its own and
 * so sees none of those words.
 */
#include "security/cluster_options.h"

#include <gtest/gtest.h>

#include "security/security.h"

namespace vesk::fs {
namespace {

VeskClusterOptions& Options() { return Security::GetSecurityInstance()->clusterOptions(); }

TEST(ClusterOptionsTest, FirstValidValueOfEachOptionStands) {
  // The order matters: once Secure=TRUE is taken, secure=false is refused, while secure=True
  // agrees with it and gives 0. A refused port such as 65536 leaves the option open for 65535.
  const std::pair<const char*, int> words[] = {
      {"secure", EINVAL},
      {"secure=yes", EINVAL},
      {"foo=bar", EINVAL},
      {"Secure=TRUE", 0},
      {"secure=false", EINVAL},
      {"secure=True", 0},
      {"radiHttpsPort=65536", EINVAL},
      {"radiHttpsPort=-1", EINVAL},
      {"radiHttpsPort=65535", 0},
      {"disableReplayDetection=true", 0},
      {"radiPrincipal=a=b", 0},
  };
  for (const auto& [word, result] : words)
    EXPECT_EQ(ParseClusterOptions("c", word), result) << word;

  EXPECT_TRUE(Options().IsSecurityEnabled("c"));
  EXPECT_FALSE(Options().IsSecurityEnabled("C"));
  EXPECT_FALSE(Options().IsUseKerberoseEnabled("c"));
  EXPECT_TRUE(Options().IsReplayDetectionDisabled("c"));
  EXPECT_EQ(Options().GetRadiHttpsPort("c"), 65535);
  char value[8];
  // The value a=b needs four bytes with its terminator, so room for three is too little.
  EXPECT_EQ(Options().GetRadiPrincipal("c", value, 3), ENOMEM);
  ASSERT_EQ(Options().GetRadiPrincipal("c", value, 4), 0);
  EXPECT_STREQ(value, "a=b");
  ASSERT_EQ(Options().GetClusterOption("c", "SECURE", value, 8), 0);
  EXPECT_STREQ(value, "TRUE");
}

TEST(ClusterOptionsTest, DefaultsAreGivenOnlyAfterParsing) {
  VeskClusterOptions options;
  char value[8];
  EXPECT_FALSE(options.IsSecurityEnabled("c"));
  EXPECT_EQ(options.GetClusterOption("c", "secure", value, 8), EINVAL);
  options.SetParsingDone();
  EXPECT_EQ(options.GetRadiHttpsPort("c"), 7443);
  EXPECT_EQ(options.GetClusterOption("c", "secure", value, 8), 0);
  EXPECT_EQ(options.GetRadiHttpsPort(nullptr), -1);
  EXPECT_FALSE(options.IsSecurityEnabled(nullptr));
}

}  // namespace
}  // namespace vesk::fs
