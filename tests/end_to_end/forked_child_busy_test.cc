// A child forked while another thread of the parent is inside the library still has its calls
// refused at once, and exits.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "end_to_end/hdfs_fixture.h"
#include "vesk_hb.h"

namespace vesk::fs::test {
namespace {

using ForkedChildBusyTest = HdfsTest;

// Stores the error through `extra`, so a variable that still holds its starting value shows that
// no callback ran.
void MutationDone(int32_t err, hb_client_t, hb_mutation_t, hb_result_t, void* extra) {
  *static_cast<int32_t*>(extra) = err;
}

void ClientDone(int32_t err, hb_client_t, void* extra) { *static_cast<int32_t*>(extra) = err; }

// Waits at most ten seconds for the child; kills it if it hangs. Returns its exit status, or -1.
int ExitOf(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal gives -1 as well, so the tests count it with those that hung.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fork() copies only the calling thread. A lock that another thread holds at that moment stays
// locked in the child for good, so a refusal that waited for one would hang. Repeated forks
// against a busy thread give that moment a chance to occur.
TEST_F(ForkedChildBusyTest, AChildForkedWhileAnotherThreadFailsACallIsRefusedAtOnce) {
  hb_connection_t connection = nullptr;
  hb_client_t client = nullptr;
  ASSERT_EQ(hb_connection_create(nullptr, nullptr, &connection), 0);
  ASSERT_EQ(hb_client_create(connection, &client), 0);
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(reinterpret_cast<const byte_t*>("k"), 1, &put), 0);
  ASSERT_EQ(hb_mutation_set_table(put, "/t", 2), 0);

  // Another thread of the parent whose calls fail, each with a line of the trace.
  std::atomic<bool> stop = false;
  std::thread failing([&] {
    while (!stop.load()) {
      int32_t told = 0;
      hb_mutation_send(nullptr, put, MutationDone, &told);
    }
  });
  int hung = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      int32_t flushed = -1;
      int32_t sent = -1;
      const bool refused =
          hb_client_flush(client, ClientDone, &flushed) == ECHILD && flushed == -1 &&
          hb_mutation_send(client, put, MutationDone, &sent) == ECHILD && sent == -1;
      // _exit skips exit handlers and static destructors, so the child runs none of the parent's
      // cleanup.
      _exit(refused ? 0 : 1);
    }
    const int status = ExitOf(child);
    if (status == -1) ++hung;
    // Lets -1 pass because hung children are reported together after the loop; only a wrong answer
    // fails here.
    EXPECT_TRUE(status == 0 || status == -1) << "round " << round;
  }
  stop = true;
  failing.join();
  EXPECT_EQ(hung, 0) << "children that hung";
  // Destroyed only after the join, since the other thread sends this put until it stops.
  hb_mutation_destroy(put);
  int32_t gone = -1;
  ASSERT_EQ(hb_client_destroy(client, ClientDone, &gone), 0);
  while (gone == -1) std::this_thread::yield();
  EXPECT_EQ(hb_connection_destroy(connection), 0);
}

TEST_F(ForkedChildBusyTest, AChildForkedWhileAnotherThreadConnectsIsRefusedAtOnce) {
  ASSERT_NE(fs(), nullptr);
  std::atomic<bool> stop = false;
  std::thread connecting([&] {
    while (!stop.load()) {
      if (hdfsFS other = hdfsConnect("default", 0)) hdfsDisconnect(other);
    }
  });
  int hung = 0;
  // Ends at the first hang, since each one costs the full ten seconds of ExitOf.
  for (int round = 0; round < 300 && hung == 0; ++round) {
    const pid_t child = fork();
    if (child == 0) _exit(hdfsConnect("default", 0) == nullptr && errno == ECHILD ? 0 : 1);
    const int status = ExitOf(child);
    if (status == -1) ++hung;
    EXPECT_TRUE(status == 0 || status == -1) << "round " << round;
  }
  stop = true;
  connecting.join();
  EXPECT_EQ(hung, 0) << "children that hung";
}

}  // namespace
}  // namespace vesk::fs::test
