/*
 * Checks how the cluster configuration is read, looked up, extended and refreshed. Tests write a
 * cluster list or an option file under a temporary home and then construct a parser, which reads
 * both; later changes to the list are picked up through RefreshClusters or GetClusters. Entries
 * are compared by name, and the numbers expected show which option values were accepted and which
 * left the earlier value alone.
 */
#include "cluster/client_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/init_params.h"
#include "support/secure_home.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

std::string NameOf(const FCClusterConfEntry* entry) { return entry ? entry->name_ : "none"; }

class ClientConfTest : public testing::Test {
 protected:
  void WriteOptions(std::initializer_list<std::pair<std::string, std::string>> properties) {
    // The note, the empty property and the line break before each name are there for the parser to
    // skip. Values go in unescaped, so a caller must write & as an entity.
    std::string xml = "<?xml version=\"1.0\"?><!-- note --><configuration><property/>";
    for (const auto& [name, value] : properties) {
      xml += "<property><name>\n " + name + "</name><value>" + value + "</value></property>";
    }
    home_.Write("hadoop/hadoop-0.20.2/conf/core-site.xml", xml + "</configuration>");
  }

  test::SecureHome home_;
};

TEST_F(ClientConfTest, LooksClustersUpByNameAndByRadi) {
  home_.WriteClusterList("  # note\n\nc1 one,10.0.0.1;10.0.0.2\n c2 10.0.0.3:5181");
  FCClusterConfParser conf;
  EXPECT_TRUE(conf.initSuccess);
  EXPECT_STREQ(conf.GetDefaultClusterName(), "c1");
  EXPECT_EQ(NameOf(conf.LookupCluster("C2")), "c2");
  EXPECT_EQ(NameOf(conf.LookupCluster("ONE", 7222)), "c1");
  EXPECT_EQ(NameOf(conf.LookupCluster("10.0.0.2", 0)), "c1");
  EXPECT_EQ(NameOf(conf.LookupCluster("10.0.0.3", 7222)), "none");
  // An address of the local host that the list doesn't contain still yields an entry, named after
  // host and port.
  EXPECT_EQ(NameOf(conf.LookupCluster("127.0.0.1", 7222)), "127.0.0.1:7222");
  EXPECT_EQ(NameOf(conf.LookupCluster("", 0)), "none");
  // The hosts are tried in turn. The first has no port and doesn't match the listed 5181; the
  // second does.
  EXPECT_EQ(NameOf(conf.LookupVeskDBCluster("10.0.0.3,10.0.0.3:5181,one")), "c2");
  // Three letters and 1021 commas make 1024 characters, which is too long, although the name in
  // front is known.
  EXPECT_EQ(NameOf(conf.LookupVeskDBCluster(("one" + std::string(1021, ',')).c_str())), "none");
}

TEST_F(ClientConfTest, AddsClustersWithoutAList) {
  FCClusterConfParser conf;
  EXPECT_FALSE(conf.initSuccess);
  EXPECT_EQ(conf.ParseURI("veskfs:///path"), 0);
  EXPECT_EQ(conf.ParseURI("hdfs://10.0.0.9/"), EINVAL);
  EXPECT_EQ(conf.ParseURI("/path"), EINVAL);
  EXPECT_EQ(conf.ParseURI("veskfs://a b"), EINVAL);
  // Neither the URI without a host nor the refused ones have left a default cluster behind.
  EXPECT_EQ(conf.GetDefaultClusterName(), nullptr);
  EXPECT_EQ(conf.ParseURI("VeskFS://10.0.0.9/"), 0);
  EXPECT_STREQ(conf.GetDefaultClusterName(), "10.0.0.9:7222");

  const FCClusterConfEntry* entry = conf.AddVeskDBCluster("0.0.0.1,0.0.0.2:16");
  EXPECT_EQ(NameOf(entry), "0.0.0.1");
  EXPECT_THAT(conf.GetClusterHostPorts(entry), ElementsAre((1ull << 32) + 7222, (2ull << 32) + 16));
}

TEST_F(ClientConfTest, ReportsTheListOnlyWhenItHasChanged) {
  FCClusterConfParser conf;
  const auto report = [&](int room) -> std::string {
    char* list[4];
    int count = -1;
    if (conf.GetClusters(list, room, &count) != 0) return "failed";
    // A count that is still negative after success means that the list hasn't changed since the
    // last report.
    std::string names = count < 0 ? "unchanged" : "";
    for (int i = 0; i < count; ++i) {
      names += list[i];
      // The caller owns the strings it is given and has to free them.
      free(list[i]);
    }
    return names;
  };
  EXPECT_EQ(report(4), "failed");
  home_.WriteClusterList("a 10.0.0.1\nbad\nb 10.0.0.2\nc 10.0.0.3\n");
  // The malformed line is skipped, and the report stops when the room for two names is used up.
  EXPECT_EQ(report(2), "ab");
  // More room alone brings no new report: c stays untold until the file changes.
  EXPECT_EQ(report(4), "unchanged");

  const FCClusterConfEntry* known = conf.LookupCluster("a");
  home_.WriteClusterList("a 10.0.0.9\nd 10.0.0.4\n");
  EXPECT_EQ(conf.RefreshClusters(), 0);
  EXPECT_EQ(NameOf(conf.LookupCluster("d")), "d");
  // A refresh adds new clusters but leaves known ones as they are. The entry for a keeps its
  // address and its place in memory, so pointers handed out earlier stay usable.
  EXPECT_EQ(conf.LookupCluster("10.0.0.1", 0), known);
  EXPECT_EQ(NameOf(conf.LookupCluster("10.0.0.9", 0)), "none");
}

TEST_F(ClientConfTest, ReleasesItsClientsLastFirst) {
  static std::vector<void*> released;
  const auto put = [](TulmClient* client) { released.push_back(client); };
  int first, last;
  {
    FCClusterConfParser conf;
    // The two integers only lend their addresses as distinct marks; nothing reads them as clients.
    conf.SetClient(conf.AddCluster("10.0.0.1", 1), reinterpret_cast<TulmClient*>(&first), put);
    conf.AddCluster("10.0.0.2", 1);
    conf.SetClient(conf.AddCluster("10.0.0.3", 1), reinterpret_cast<TulmClient*>(&last), put);
    // A null client adds nothing to the list of released ones. The end of this block destroys the
    // parser, which is what releases the other two.
    conf.SetClient(conf.GetDefaultClusterEntry(), nullptr, put);
  }
  EXPECT_THAT(released, ElementsAre(&last, &first));
}

TEST_F(ClientConfTest, AppliesTheOptionsInOrder) {
  home_.WriteClusterList("c1 10.0.0.1\n");
  // Properties take effect from top to bottom, and a value that is refused leaves the earlier one
  // standing. Option names are matched whatever their case.
  WriteOptions({{"fs.default.name", "veskfs://localhost:5181/"},
                {"FS.VESK.aggregate.writes", "False"},
                {"fs.vesk.threads", ""},
                {"fs.vesk.hardmount", "no"},
                {"fs.vesk.io.remoteonly", "true"},
                {"fs.vesk.rpc.timeout", "45s"},
                {"fs.vesk.rpc.timeout", "29"},
                {"fs.vesk.shmpool.size", "0"},
                {"fs.vesk.write.idleflush.timeout", "0"},
                {"dfs.block.size", "1"},
                {"fs.vesk.block.size", "8589934592"},
                {"dfs.block.size", "3"},
                {"fs.vesk.fuseshard.chunksize", "268435457"},
                {"dfs.umask", "022"},
                {"dfs.umask", "7"},
                {"fs.vesk.working.dir", "/a&amp;b"},
                {"hbase.available", "TRUE"},
                {"hbase.table.namespace.mappings", "*:/tables"}});
  FCClusterConfParser conf;
  EXPECT_STREQ(conf.GetDefaultClusterName(), "localhost:5181");
  const TulmClientInitParams& params = *conf.clientInitParams;
  EXPECT_EQ(params.numWriters, 64);
  // "no" isn't taken for false, so the mount stays hard.
  EXPECT_TRUE(params.hardMount);
  EXPECT_TRUE(params.disableLocalIO);
  // The number in front of "45s" counts, and the 29 that follows is below the smallest time-out of
  // 30.
  EXPECT_EQ(params.rpcTimeout, 45);
  EXPECT_EQ(params.memPoolSize, 2560);
  EXPECT_FALSE(params.idleFlusherEnabled);
  // 8589934592 is 8 << 30. The 3 that comes after it is refused.
  EXPECT_EQ(conf.chunkSize, 8ull << 30);
  // 268435457 is one more than 2^28 and is refused, so the chunk size stays at 2 MiB.
  EXPECT_EQ(conf.fuseChunkSize, 2 << 20);
  EXPECT_EQ(conf.globalUmask, 22);
  EXPECT_EQ(conf.workingDir, "/a&b");
  EXPECT_TRUE(conf.hbaseAvailable);
  EXPECT_EQ(conf.tableMappingRules->getTablePath("t"), "/tables/t");

  WriteOptions({{"hbase.mappingrule.impl", "other"}, {"hbase.table.namespace.mappings", "*:/t"}});
  // With another implementation named, no rules are built, even though mappings are given.
  EXPECT_EQ(FCClusterConfParser().tableMappingRules, nullptr);
}

TEST_F(ClientConfTest, ReadsBothFilesUnderALongRoot) {
  // Each directory name stays below the usual limit of 255 characters, but together they make a
  // path of over 1000, which a short fixed buffer couldn't hold.
  const std::string root = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                           std::string(250, 'c') + "/" + std::string(250, 'd');
  const std::string list = root + "/conf/vesk-clusters.conf";
  const std::string options = root + "/hadoop/hadoop-0.20.2/conf/core-site.xml";
  const std::string xml =
      "<c><p><name>fs.vesk.threads</name><value>3</value></p>"
      "<p><name>hbase.table.namespace.mappings</name><value>*:/tables</value></p></c>";
  // The first two lines are faulty, one without an address and one with an unknown option value,
  // so c1 becomes the default.
  const std::string lines = "noradi\nbadoption 10.0.0.9 secure=perhaps\nc1 10.0.0.1\n";
  home_.Write(list, lines);
  home_.Write(options, xml);
  setenv("VESK_HOME", home_.Path(root).c_str(), 1);

  FCClusterConfParser conf;
  EXPECT_STREQ(conf.GetDefaultClusterName(), "c1");
  EXPECT_EQ(conf.clientInitParams->numWriters, 3);
  EXPECT_EQ(conf.tableMappingRules->getTablePath("t"), "/tables/t");
  home_.Write(list, lines + "c2 10.0.0.2\n");
  // The refresh has to find the list under the long path as well.
  EXPECT_EQ(conf.RefreshClusters(), 0);
  EXPECT_EQ(NameOf(conf.LookupCluster("c2")), "c2");

  // Without its last character the document is no longer well formed. None of its options apply,
  // and the number of writers falls back to 8.
  home_.Write(options, xml.substr(0, xml.size() - 1));
  EXPECT_EQ(FCClusterConfParser().clientInitParams->numWriters, 8);
}

TEST(ConfPropertiesTest, DocumentThatIsNotWellFormedGivesNone) {
  const std::string xml = "<c><p><name>n</name></p></c>";
  // A property without a value still counts.
  EXPECT_EQ(ParseConfProperties(xml).size(), 1);
  // Tries each proper beginning of the document, the empty one included, so a cut at any point
  // must yield no properties at all.
  for (size_t size = 0; size < xml.size(); ++size) {
    EXPECT_TRUE(ParseConfProperties(std::string_view(xml).substr(0, size)).empty()) << size;
  }
}

}  // namespace
}  // namespace vesk::fs
