/*
 * Checks what starting a client fixes for the whole process: settings, page pool, writer threads,
 * trace and time-outs. Tests that start it run inside InFreshProcess, because the first start
 * decides and a later one can't undo it. The last two tests call single functions directly in the
 * test process and restore or tolerate what they change there.
 */
#include "client/startup.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "client/settings.h"
#include "client/shmem.h"
#include "client/write_queue.h"
#include "cluster/client_conf.h"
#include "cluster/init_params.h"
#include "cluster_fixture/cluster.h"
#include "fresh_process.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "scripted_servers.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

// Finds the writers by the thread names that the system lists under /proc. A thread that ends
// during the walk leaves the name empty and isn't counted.
int CountQueueThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    count += name == "vesk-writer";
  }
  return count;
}

TEST(StartupTest, TheFirstParametersRuleTheProcess) {
  test::InFreshProcess([] {
    const uint64_t radi = test::ScriptedServers::Start().live();
    TulmClientInitParams first{.allTrace = "warn",
                               .memPoolSize = 100,
                               .numWriters = 3,
                               .tabletLruLimitKB = 65,
                               .blQueueSizeMB = 4096,
                               .hardMount = false,
                               .connectTimeout = 600000};
    ASSERT_EQ(common_init(true, false), 0);
    ASSERT_EQ(hadoop_common_init(nullptr, &first), 0);
    // The parameters are only stored so far; the client side starts with the first GetClient.
    EXPECT_FALSE(clientInit());

    // These come too late. A page pool of 4096 and a time-out of 30 would show up below as 4096
    // pages and 9 seconds.
    TulmClientInitParams later{.memPoolSize = 4096, .rpcTimeout = 30};
    const auto client = TulmClient::GetClient(
        {.clusterName = "c1", .ips = {&radi, 1}, .clientInitParams = &later}, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(clientInit());
    EXPECT_EQ(client->clusterPathSlash(), "/vesk/c1/");
    EXPECT_FALSE(client->cidCache().hardMount());
    // The 100 asked for is raised to 2560.
    EXPECT_EQ(shmem().TotalPages(), 2560);
    EXPECT_EQ(Settings().NumWBufToWaitBehind, 142);
    EXPECT_EQ(Settings().TabletLRUlimit, 520);
    // 4096 MB is exactly 2^32 bytes, one more than 32 bits can hold, so the setting has to be 64
    // bits wide.
    EXPECT_EQ(Settings().BLQueueSize, int64_t{1} << 32);
    EXPECT_EQ(RpcBinding::timeoutSeconds_, 99);
    // The 600000 ms asked for are cut to the 99 seconds that one attempt may take.
    EXPECT_EQ(RpcBinding::connectTimeoutMillis_, 99000);
    EXPECT_TRUE(TRACE_ENABLED(Fidmap, Warn) && !TRACE_ENABLED(Fidmap, Info));
    // The threads start on their own time, so the count is awaited rather than read once.
    EXPECT_TRUE(test::WaitFor([] { return CountQueueThreads() == 3; }));
  });
}

TEST(StartupTest, RacingClientsWithoutParametersStartOneWorkingProcess) {
  test::InFreshProcess([] {
    {
      // The block ends by joining the threads, so all eight attempts are over before the queue is
      // used.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
          int err = 0;
          // Without addresses no client can be made, yet each attempt still takes part in starting
          // the process.
          EXPECT_EQ(TulmClient::GetClient({.clusterName = "no-radi-given"}, &err), nullptr);
          EXPECT_EQ(err, EAGAIN);
        });
      }
    }
    // This would hang if the race had left the queue without a running writer.
    g_WriteQueue().ScheduleAsyncRequest([](JNIEnv*) {})->WaitOnCompletion();
    // Eight is the number for one start; a second start would add its own threads.
    EXPECT_TRUE(test::WaitFor([] { return CountQueueThreads() == 8; }));
  });
}

TEST(StartupTest, WithoutAClusterListAClusterIsReachedByHostAndPort) {
  test::InFreshProcess([] {
    const test::Cluster cluster({.secure = false});
    cluster.WriteCoreSite({{"fs.vesk.trace", "warn"}});
    // With the list gone, the parser reports failure but still accepts a cluster added by host and
    // port.
    std::filesystem::remove(DefaultClusterConfPath());
    const std::string log = cluster.home().Path("log");
    ASSERT_EQ(InitGT(nullptr, log.c_str(), 1024), 0);

    FCClusterConfParser conf;
    EXPECT_FALSE(conf.initSuccess);
    const FCClusterConfEntry* entry =
        conf.AddCluster(FormatIp(cluster.Radi().ip()).c_str(), cluster.Radi().port());
    const std::vector<uint64_t> radis = conf.GetClusterHostPorts(entry);
    EXPECT_NE(TulmClient::GetClient({.clusterName = entry->name_.c_str(), .ips = radis}, nullptr),
              nullptr);
    GT.load()->Dump();
    // The pattern must match the whole file, so the missing list is the only thing logged.
    EXPECT_THAT(test::ReadFile(log),
                testing::MatchesRegex("[^\n]* WARN [^\n]* File " + DefaultClusterConfPath() +
                                      " not found\n"));
  });
}

// The permissions of the segments that this process has made, by their sizes, as the system lists
// them.
std::map<uint64_t, unsigned> PermissionsOfOwnSegments() {
  std::map<uint64_t, unsigned> permissions;
  std::ifstream table("/proc/sysvipc/shm");
  // Skips the line of column titles.
  table.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    int64_t key, id;
    unsigned mode;
    uint64_t size;
    pid_t creator;
    // The mode is printed in octal and the other columns in decimal, so the base is switched for
    // that one field.
    if (row >> key >> id >> std::oct >> mode >> std::dec >> size >> creator &&
        creator == getpid()) {
      // The mask removes flags such as the mark for removal. Of two segments with the same size,
      // only the later one is kept.
      permissions[size] = mode & 0777;
    }
  }
  return permissions;
}

TEST(StartupTest, OnlyTheOwnerAndRootReachTheStatisticsAndTheTraceLevels) {
  test::InFreshProcess([] {
    ASSERT_EQ(common_init(false, false), 0);
    const std::map<uint64_t, unsigned> permissions = PermissionsOfOwnSegments();
    // Segments are recognised by size alone, so these numbers must follow if the shared structures
    // change.
    EXPECT_THAT(permissions, testing::Contains(std::pair(2864, 0600)));
    EXPECT_THAT(permissions, testing::Contains(std::pair(1234, 0600)));
  });
}

// The two pauses of a second come out of the time-out, and each attempt gets a third of the rest;
// ServerCall keeps the whole call within the time-out.
TEST(StartupTest, TheRpcTimeoutIsSpreadOverThreeAttempts) {
  // The order of the rows matters, because a refused value leaves the previous one in force. 30
  // gives (30 - 2) / 3 = 9, and 29 is refused, so 9 stays. 904 gives 902 / 3 = 300 in whole
  // seconds, whereas 905 would give 301 and is refused.
  const struct {
    int total, result, perAttempt;
  } cases[] = {{30, 0, 9}, {29, -1, 9}, {902, 0, 300}, {904, 0, 300}, {905, -1, 300}, {300, 0, 99}};
  for (const auto& c : cases) {
    EXPECT_EQ(SetRpcTimeout(c.total), c.result) << c.total;
    EXPECT_EQ(RpcBinding::timeoutSeconds_, c.perAttempt) << c.total;
  }
}

TEST(StartupTest, TheEnvironmentSizesThePagePoolWithinBounds) {
  // The 3000 passed in is both the default and the lower bound, so "1000" and "junk" both end
  // there. The share is a percentage of the resulting pages: 50 of 4096 gives 2048. A share
  // outside 0 to 100 gives no read-ahead pages, and a size too large for an int is cut to
  // INT32_MAX.
  const struct {
    const char *size, *share;
    int pages, raPages;
  } cases[] = {
      {"4096", "50", 4096, 2048},
      {"1000", "100", 3000, 3000},
      {"junk", "101", 3000, 0},
      {"99999999999", "-1", INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    setenv("VESK_CLIENT_SHMEM", c.size, 1);
    setenv("VESK_CLIENT_RASHARE", c.share, 1);
    int pages = 0;
    int raPages = 0;
    getEnvShMemVariables(3000, &pages, &raPages);
    EXPECT_EQ(std::pair(pages, raPages), std::pair(c.pages, c.raPages));
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the last
  // row.
  unsetenv("VESK_CLIENT_SHMEM");
  unsetenv("VESK_CLIENT_RASHARE");
}

}  // namespace
}  // namespace vesk::fs
