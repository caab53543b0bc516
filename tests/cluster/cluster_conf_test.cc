/*
 * Feeds cluster lists to ClusterConfParser, from memory and from files, and checks the entries,
 * the complaints and the security options that come out. Describe drains a parser into one string,
 * so that a table of texts can be compared whole. The other tests write a list into a TempDir or
 * build one long line, then look at single entries. An option such as secure=true is not checked
 * on the entry: the parser leaves it in the Security singleton, which the tests ask by cluster
 * name.
 */
#include "cluster/cluster_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/server_address.h"
#include "security/security.h"
#include "support/temp_dir.h"

namespace vesk::fs {
namespace {

// Every entry as "name host@ip+ip:port ...;".
std::string Describe(const std::string& text) {
  ClusterConfParser parser(text.data(), text.size());
  std::string all;
  while (const ClusterConfEntry* entry = parser.GetNextEntry()) {
    all += entry->name_;
    for (const RADIHost& radi : entry->vec_) {
      all += " " + radi.host_;
      // The addresses of one RADI share its port, which is therefore written once behind them; a
      // RADI without addresses would show no @.
      for (size_t i = 0; i < radi.ips_.size(); ++i) all += (i ? "+" : "@") + FormatIp(radi.ips_[i]);
      all += ":" + std::to_string(radi.port_);
    }
    all += ";";
  }
  return all;
}

TEST(ClusterConfTest, ReadsTheValidLines) {
  // Port 7222 fills in where none is given, and of several ports in one RADI the last counts: 1,
  // then 7000, give 7000. A # in the first column starts a comment, while the indented one is read
  // as a cluster name. A tab does not separate items, and a last line without its newline is
  // dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"  c 10.1.1.1   10.1.1.2:5181 \n", "c @10.1.1.1:7222 @10.1.1.2:5181;"},
      {"c a,10.1.1.1:1;;10.1.1.2:7000;10.1.1.3\n", "c a@10.1.1.1+10.1.1.2+10.1.1.3:7000;"},
      {"c 255.255.255.255:65535 0.0.0.1:1\n", "c @255.255.255.255:65535 @0.0.0.1:1;"},
      {"c ignored,localhost:9\n", "c localhost@127.0.0.1:9;"},
      {"#c 10.1.1.1\n\n # 10.1.1.2\n", "# @10.1.1.2:7222;"},
      {"a\nb 0.0.0.0 ; :1 ,\nc 10.1.1.1 foo=bar\nd\t10.1.1.1\n", ""},
      {"c 10.1.1.1\nlast 10.1.1.2", "c @10.1.1.1:7222;"},
      {"c" + std::string(40000, ' ') + "10.1.1.1\n", "c @10.1.1.1:7222;"},
      {std::string("\0\xff\n\xfe \0 =\n", 9), ""},
  };
  for (const auto& [text, entries] : cases) EXPECT_EQ(Describe(text), entries);
}

// A line that cannot be taken whole might send the ticket elsewhere: it is refused, with its file,
// its number and the item at fault.
TEST(ClusterConfTest, LineWithAnAddressOrPortThatIsNotWholeIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"300.1.1.1", "\"300.1.1.1\" has \"300.1.1.1\", which is neither"},
      {"-1.2.3.4", "\"-1.2.3.4\" has \"-1.2.3.4\", which is neither"},
      {"1.2.3.4junk", "\"1.2.3.4junk\" has \"1.2.3.4junk\", which is neither"},
      {"1.2.3", "which is neither"},
      {"1.2.3.4.5", "which is neither"},
      {"1..3.4", "which is neither"},
      {"0001.2.3.4", "which is neither"},
      {"bad_host!", "which is neither"},
      {"-host", "which is neither"},
      {"127.0.0.9:70000", "\"127.0.0.9:70000\" has a port that is not a number from 1 to 65535"},
      {"127.0.0.9:0", "has a port that is not"},
      {"127.0.0.9:-4", "has a port that is not"},
      {"127.0.0.9:80x", "has a port that is not"},
      {"127.0.0.9:", "has a port that is not"},
      {"0.0.0.0", "has the address 0.0.0.0, which names no host"},
      {"a,:7222", "\"a,:7222\" has no address"},
      {"10.1.1.1;10.1.1.2:99999", "\"10.1.1.2:99999\" has a port"},
  };
  const test::TempDir dir;
  for (const auto& [radi, wrong] : cases) {
    SCOPED_TRACE(radi);
    const std::string text = std::string("# note\nc 10.0.0.1 ") + radi + "\n";
    const std::string path = dir.Write("clusters.conf", text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ClusterConfParser(path.c_str()).GetNextEntry(), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("Cluster list " + path + ", line 2 is not used: "));
    EXPECT_THAT(log, testing::HasSubstr(wrong));
  }
}

TEST(ClusterConfTest, DropsSurplusAddressesButNotTheOptionsBehindThem) {
  std::string line = "c ";
  // 13 addresses in one RADI, then 130 more RADIs: 131 in all, of which 128 stay, the first with
  // 12 addresses.
  for (int i = 1; i <= 13; ++i) line += "10.0.0." + std::to_string(i) + ";";
  for (int i = 1; i <= 130; ++i) line += " 10.0.1." + std::to_string(i);
  line += " secure=true\n";
  ClusterConfParser parser(line.data(), line.size());
  const ClusterConfEntry* entry = parser.GetNextEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->vec_.size(), 128);
  EXPECT_EQ(entry->vec_[0].ips_.size(), 12);
  EXPECT_TRUE(Security::GetSecurityInstance()->clusterOptions().IsSecurityEnabled("c"));
}

TEST(ClusterConfTest, FindsTheListUnderALongInstallationRoot) {
  const test::TempDir dir;
  const std::string root = std::string(200, 'x') + "/" + std::string(200, 'y');
  setenv("VESK_HOME", dir.Path(root).c_str(), 1);
  EXPECT_EQ(ClusterConfParser().GetDefaultClusterName(), nullptr);

  // c0 has an option but no address: it is no entry, so c1 is the default, yet its option is kept.
  dir.Write(root + "/conf/vesk-clusters.conf", "c0 secure=true\nc1 10.1.1.1\nC\xe9 1.2.3.4:5\n");
  ClusterConfParser parser;
  // The list spells this name with a capital C, so the lookup ignores ASCII case.
  const ClusterConfEntry* entry = parser.FindEntry("c\xe9");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->HostPorts(), std::vector<uint64_t>{0x01020304'00000005});
  EXPECT_EQ(entry->hash_, 3725233441u);
  EXPECT_STREQ(parser.GetDefaultClusterName(), "c1");
  EXPECT_EQ(parser.FindEntry("c0"), nullptr);
  EXPECT_TRUE(Security::GetSecurityInstance()->clusterOptions().IsSecurityEnabled("c0"));
}

// Standard output may be the host's data: without a tracer the complaint goes to standard error.
TEST(ClusterConfTest, MissingListIsToldOnStandardErrorAlone) {
  const test::TempDir dir;
  const std::string path = dir.Path("conf/vesk-clusters.conf");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ClusterConfParser(path.c_str()).GetNextEntry(), nullptr);
  EXPECT_EQ(ClusterConfParser(nullptr, 0).GetNextEntry(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error opening " + path +
                ", err=No such file or directory\n"
                "Zero size string passed for configuration\n");
}

}  // namespace
}  // namespace vesk::fs
