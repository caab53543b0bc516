// Clients that the C file interface lets go: each is freed once its last handle and its work are
// gone, never while a file still needs it.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "end_to_end/hdfs_fixture.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

using ClientLifetimeTest = HdfsTest;

// A field of /proc/self/status, such as "Threads:" or "VmRSS:" (in KiB).
long Status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string name; status >> name;) {
    long value = 0;
    if (name == field && status >> value) return value;
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// Waits at most a minute for the process to be back to `threads`: freeing a client that wrote may
// wait for its last modification time to be sent.
bool ThreadsBackTo(long threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Status("Threads:") > threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Cycles {
 public:
  explicit Cycles(bool newInstance) : newInstance_(newInstance) {}

  // Connects, writes a file and disconnects.
  void Run(int count) {
    for (int i = 0; i < count; ++i) {
      hdfsFS fs = newInstance_ ? hdfsConnectNewInstance("default", 0) : hdfsConnect("default", 0);
      ASSERT_NE(fs, nullptr);
      hdfsFile file = hdfsOpenFile(fs, "/cycle", O_WRONLY, 0, 0, 0);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(hdfsWrite(fs, file, "x", 1), 1);
      ASSERT_EQ(hdfsCloseFile(fs, file), 0);
      ASSERT_EQ(hdfsDisconnect(fs), 0);
    }
  }

 private:
  const bool newInstance_;
};

// How much a process may grow over the cycles, in KiB. Under AddressSanitizer freed memory waits
// in quarantine, up to 256 MiB, before it is used again.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostGrowth = 300 * 1024;
#else
constexpr long kMostGrowth = 30 * 1024;
#endif

TEST_F(ClientLifetimeTest, ClientsLetGoLeaveThreadsAndMemoryAsTheyWere) {
  struct Case {
    const char* what;
    bool newInstance;
    const char* cleanupInterval;  // Null for none.
  };
  for (const Case& c : {Case{"private clients", true, nullptr},
                        Case{"shared clients, once the cleaner runs", false, "3600"}}) {
    SCOPED_TRACE(c.what);
    if (c.cleanupInterval != nullptr) {
      cluster_.WriteCoreSite({{"fs.vesk.stale.client.cleanup.interval", c.cleanupInterval}});
    }
    // Run in a child, since the options are read once in a process.
    const pid_t child = fork();
    if (child == 0) {
      Cycles cycles(c.newInstance);
      // What the process makes once, it makes in the first round.
      cycles.Run(20);
      const long threads = Status("Threads:");
      const long rss = Status("VmRSS:");
      cycles.Run(300);
      const bool threadsBack = ThreadsBackTo(threads);
      const long grown = Status("VmRSS:") - rss;
      if (!threadsBack) fprintf(stderr, "threads: %ld, not %ld\n", Status("Threads:"), threads);
      if (grown > kMostGrowth) fprintf(stderr, "grew by %ld KiB\n", grown);
      // The library buffers standard error, and _exit writes out nothing.
      fflush(stdout);
      fflush(stderr);
      _exit(!testing::Test::HasFailure() && threadsBack && grown <= kMostGrowth ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(ClientLifetimeTest, AFileOutlivesTheHandleItWasOpenedWith) {
  hdfsFS opener = hdfsConnectNewInstance("default", 0);
  ASSERT_NE(opener, nullptr);
  hdfsFile file = hdfsOpenFile(opener, "/kept", O_WRONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr);
  const std::string first = RandomBytes(300'000);
  const std::string second = RandomBytes(300'000);
  ASSERT_EQ(hdfsWrite(opener, file, first.data(), first.size()), first.size());
  ASSERT_EQ(hdfsDisconnect(opener), 0);

  ASSERT_EQ(hdfsWrite(fs(), file, second.data(), second.size()), second.size());
  ASSERT_EQ(hdfsCloseFile(fs(), file), 0);
  EXPECT_TRUE(Get("/kept") == first + second);
}

}  // namespace
}  // namespace vesk::fs::test
