// What lies under the C file interface and cannot be reached through it. The start-up happens once,
// so every test needs a process of its own, as CTest gives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/posix/bootstrap.h"
#include "api/posix/client_list.h"
#include "api/posix/options.h"
#include "api/posix/path_names.h"
#include "api/posix/path_operations.h"
#include "api/posix/registry.h"
#include "client/startup.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "cluster_fixture/cluster.h"
#include "data/read_ahead.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::posix {
namespace {

// The fixture runs a cluster for each test, and params_ is a reference to the process-wide
// settings rather than a snapshot, so values read through it change as init(), the setters and
// dbclient.conf are applied.
class PosixTest : public testing::Test {
 protected:
  // Because newInstance is false, repeated calls return the shared client, which lets tests
  // compare pointers to prove that two routes reach the same one.
  static TulmClient* Connect() { return connectCluster("default", 0, /*newInstance=*/false); }

  test::Cluster cluster_;
  const TulmClientInitParams& params_ = Options().clientInitParams;
};

TEST(PathNamesTest, ParsePathKeepsOnlyThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a://b", "/a://b"},     {"veskfs://h1:7222/a/b", "/a/b"},
      {"VESKFS://h1", nullptr}, {"veskfs:/a", "/a"},
      {"veskfs:", ""},          {"hdfs://h/a", nullptr},
      {"a/b", "a/b"},
  };
  for (const auto& [uri, path] : cases) EXPECT_STREQ(parsePath(uri), path) << uri;
}

TEST_F(PosixTest, BothOptionFilesReachTheSettings) {
  // The file has to be in place before init() reads it. The odd values show the fallbacks: "0"
  // threads ends as 64, a timeout of "-5" as 0, "7 MB" as 7, and an empty user as root.
  cluster_.WriteCoreSite({{"fs.vesk.aggregate.writes", "false"},
                          {"fs.vesk.threads", "0"},
                          {"FS.VESK.POOL.BATCH.SIZE", "5000"},
                          {"fs.vesk.connect.timeout", "-5"},
                          {"fs.vesk.fuseshard.chunksize", "65536"},
                          {"db.vesk.putbuffer.threshold.mb", "7 MB"},
                          {"hadoop.spoofed.user.username", ""},
                          {"hbase.table.namespace.mappings", "t.*:/tables/"}});
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(params_.numWriters, 64);
  EXPECT_EQ(params_.maxThreadPoolBatchSize, 1024);
  EXPECT_EQ(params_.connectTimeout, 0);
  EXPECT_EQ(params_.fuseChunkSize, 65536U);
  EXPECT_EQ(params_.dbPutThresholdMB, 7);
  EXPECT_EQ(params_.spoofedUser, "root");
  // The second argument is the length of the name, so only "t1" is matched against "t.*" and
  // appended to "/tables/". An absolute name is cut to its length but not mapped, and a name
  // without a mapping gives nullopt.
  EXPECT_EQ(getTablePath("t1 and more", 2), "/tables/t1");
  EXPECT_EQ(getTablePath("/t1/x", 3), "/t1");
  EXPECT_EQ(getTablePath("plain", 5), std::nullopt);

  // The stand-in writes an empty one, which a table client would take for its defaults.
  std::filesystem::remove(cluster_.home().Path("conf/dbclient.conf"));
  EXPECT_EQ(connectVeskDBCluster("default"), nullptr);
  // The key with a space before "=" is not applied, so the thread count is 10 and not 3. The line
  // without "=" does no harm, and "==9=8" is read as 9.
  cluster_.home().Write("conf/dbclient.conf",
                        "fs.vesk.pool.batch.size=5000\nfs.vesk.pool.threads =3\nnothing\n"
                        "db.vesk.table.threshold.sec==9=8");
  EXPECT_EQ(connectVeskDBCluster("default"), Connect());
  EXPECT_EQ(params_.maxThreadPoolBatchSize, 5000);
  EXPECT_EQ(params_.numThreadPoolThreads, 10);
  EXPECT_EQ(getTableOpenThresholdSec(), 9);
}

TEST_F(PosixTest, WhatTheCallerSetFirstOverridesTheFile) {
  cluster_.WriteCoreSite(
      {{"fs.vesk.threads", "2"}, {"fs.vesk.rpc.timeout", "62"}, {"fs.vesk.hardmount", "false"}});
  const bool hardMount = true;
  // These calls must come before Connect(), which triggers the start-up that reads the file.
  // hdfsSetThreads(5) returns the earlier 3, and the last caller's 5 then beats the file's 2.
  SetDBClientOptions(nullptr, nullptr, 3, 0, 0, &hardMount, nullptr);
  EXPECT_EQ(hdfsSetThreads(5), 3);
  EXPECT_EQ(hdfsSetRpcTimeout(32), 0);
  EXPECT_TRUE(Connect()->cidCache().hardMount());
  EXPECT_EQ(params_.numWriters, 5);
  EXPECT_EQ(RpcBinding::timeoutSeconds_, 10);
}

TEST_F(PosixTest, StartAfterAJavaClientOrAFailureIsStillComplete) {
  ASSERT_EQ(StartClientProcess(nullptr, nullptr, /*initRpcServer=*/true), 0);
  cluster_.WriteCoreSite({{"fs.vesk.working.dir", "hdfs://host/x"}});
  // The foreign scheme in the working directory makes init() fail, yet the default cluster name is
  // already available. The failure is not remembered: the next init() reads the rewritten file and
  // succeeds.
  EXPECT_EQ(init(), EINVAL);
  EXPECT_STREQ(getDefaultClusterName(), "c1");

  cluster_.WriteCoreSite({{"fs.vesk.rathreads", "3"}});
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(g_RARunner().numThreads(), 3);
}

TEST_F(PosixTest, EveryNameOfAClusterGivesOneClientToAllThreads) {
  const std::string radi = "127.0.1.1:" + std::to_string(cluster_.Radi().port());
  cluster_.home().Write("conf/dbclient.conf", "");
  const std::function<TulmClient*()> forms[] = {
      Connect,
      [] { return connectCluster("C1"); },
      [] { return connectCluster("127.0.1.1", 0, /*newInstance=*/false); },
      [] { return connectVeskDBClusterDefault(nullptr); },
      [&] { return connectVeskDBClusterDefault(("127.0.9.9," + radi).c_str()); },
      [&] { return connectPath(("VeskFS://" + radi + "/a").c_str()); },
      [] { return connectPath("veskfs:///vesk/c1/a"); },
      [] { return connectPath("/Vesk/unknown"); },
  };
  {
    // The inner scope joins all threads at its closing brace, so every connect has finished before
    // the count is read.
    std::vector<std::jthread> threads;
    for (const auto& form : forms) threads.emplace_back([&] { EXPECT_NE(form(), nullptr); });
  }
  // Connections are counted, not distinct clients: eight forms plus this Connect() make nine,
  // which holds only if all of them reached the same client.
  EXPECT_EQ(Connect()->numConnected(), std::size(forms) + 1);

  // The "/vesk/" prefix is case-sensitive: "/vesk/unknown" names a cluster that does not exist,
  // while "/Vesk/unknown" above is an ordinary path in the default cluster.
  for (const char* uri : {"", "/vesk/", "/vesk/unknown", "hdfs://h/a", "veskfs://a b"}) {
    EXPECT_EQ(connectPath(uri), nullptr) << uri;
  }
  int err = 0;
  EXPECT_EQ(GetTulmClient("", &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(GetTulmClient("unknown", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(PosixTest, CleanerSoftensAndThenFreesAClientWithoutUsers) {
  test::FakeClock clock;
  cluster_.WriteCoreSite({{"fs.vesk.stale.client.cleanup.interval", "60"}});
  // This separate instance keeps its user throughout, as the control: the cleaner must leave it
  // hard-mounted while the shared client goes.
  TulmClient* used = connectCluster("default", 0, /*newInstance=*/true);
  TulmClient* left = Connect();
  left->MarkDisconnect();
  clock.ShiftWall(31min);
  // The first stage only turns hard mount off; the client remains registered in its cluster entry.
  ASSERT_TRUE(clock.AdvanceUntil(1s, [&] { return !left->cidCache().hardMount(); }));
  FCClusterConfEntry* entry = ccp()->GetDefaultClusterEntry();
  EXPECT_EQ(entry->GetClient(), left);

  clock.ShiftWall(30min);
  // The wall clock has now been moved by 31 + 30 = 61 minutes in all, and this pass frees the
  // client. The pointer left must not be dereferenced from here on.
  CleanupStaleClients();
  EXPECT_EQ(entry->GetClient(), nullptr);
  EXPECT_TRUE(used->cidCache().hardMount());
  TulmClient* next = Connect();
  EXPECT_EQ(lookupattr(next, "/"), 0);

  next->MarkDisconnect();
  // A client whose last user has gone is not handed out again, even before the cleaner has removed
  // it.
  EXPECT_NE(Connect(), next);
}

TEST_F(PosixTest, SymbolicLinksAreMadeAndRead) {
  TulmClient* client = Connect();
  EXPECT_EQ(createSymlink(client, "target", "/a/link", /*createParent=*/false, 0, 0750), ENOENT);
  EXPECT_EQ(createSymlink(client, "target", "/a/link", /*createParent=*/true, 0, 0750), 0);
  // The directory is removed through the cluster, not through this client, which has just used it.
  // Creating the link again must still notice the loss and rebuild the parent, with the mode
  // passed in.
  cluster_.Remove("/a");
  EXPECT_EQ(createSymlink(client, "again", "/a/link", /*createParent=*/true, 0, 0750), 0);
  EXPECT_EQ(cluster_.Stat("/a").mode, 0750U);

  std::string target;
  EXPECT_EQ(readlink(client, "/a/link", &target), 0);
  EXPECT_EQ(target, "again");
  const Fid table = cluster_.MakeTable("/t");
  // A table also reads as a link, whose target is a fixed prefix followed by its Fid; a plain
  // directory gives EINVAL.
  EXPECT_EQ(readlink(client, "/t", &target), 0);
  EXPECT_EQ(target, "vesk::table::" + table.ToString());
  EXPECT_EQ(readlink(client, "/a", &target), EINVAL);
}

TEST_F(PosixTest, RemoveRecursiveEmptiesADirectory) {
  cluster_.WriteFile("/d/e/f");
  TulmClient* client = Connect();
  // The path has to be a directory; a file is refused with EINVAL and is still there for the next
  // call to remove.
  EXPECT_EQ(removeRecursive(client, "/d/e/f"), EINVAL);
  EXPECT_EQ(removeRecursive(client, "/d"), 0);
  EXPECT_THAT(cluster_.List("/d"), testing::IsEmpty());
  // The lookup goes through the client that did the removal, so it would also catch an entry left
  // behind in that client.
  EXPECT_EQ(lookupattr(client, "/d/e/f"), ENOENT);
}

}  // namespace
}  // namespace vesk::fs::posix
