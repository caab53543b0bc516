// A child of fork() has the parent's handles but none of the library's threads: its calls end at
// once, with the line that says why, and the child can still exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/hdfs_fixture.h"
#include "vesk_fuse.h"
#include "vesk_hb.h"
#include "vesk_streams.h"

namespace vesk::fs::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using ForkedChildTest = HdfsTest;

// Set only in the child's copy of memory, right after the fork, and read by the leak checker's
// hook below.
bool inChild = false;

}  // namespace
}  // namespace vesk::fs::test

// A child leaves the parent's state behind on purpose, as a child of a program does: a leak check
// at its exit has nothing to say.
extern "C" int __lsan_is_turned_off() { return vesk::fs::test::inChild ? 1 : 0; }

namespace vesk::fs::test {
namespace {

// What a child's checks found, bit by bit.
struct Checks {
  // The name of each check and the check itself, true when it passed. Run goes through them in
  // order and does not stop at a failure, so a row may prepare a value for a later one.
  std::vector<std::pair<const char*, std::function<bool()>>> rows;

  int Run() const {
    int failed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].second()) {
        // InChild captures this output, so the parent's failure message can name the row.
        fprintf(stderr, "FAILED in the child: %s\n", rows[i].first);
        failed |= 1 << i;
      }
    }
    return failed;
  }
};

// Runs `checks` in a child, whose standard error the result holds, and waits for its exit for
// at most a minute: a child that hangs is killed and the test fails.
std::string InChild(const Checks& checks, int* status) {
  int pipeFds[2];
  EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Has to be set before exit(), when the leak check asks for it.
    inChild = true;
    dup2(pipeFds[1], STDERR_FILENO);
    // exit and not _exit: the exit handlers and static destructors run too, so a child that cannot
    // get through them counts as hung.
    exit(checks.Run());
  }
  close(pipeFds[1]);
  // Reads must not block, because the loop alternates between emptying the pipe and asking for the
  // exit. Waiting for the exit first could deadlock: a child that fills the pipe blocks in its
  // write and never exits.
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    char piece[4096];
    for (ssize_t n; (n = read(pipeFds[0], piece, sizeof piece)) > 0;) text.append(piece, n);
    if (waitpid(child, status, WNOHANG) == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // The status now tells of a signal, so the callers' WIFEXITED check fails as well.
      waitpid(child, status, 0);
      ADD_FAILURE() << "the child hung; it wrote:\n" << text;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (char piece[4096]; read(pipeFds[0], piece, sizeof piece) > 0;) text.append(piece);
  close(pipeFds[0]);
  return text;
}

void MutationDone(int32_t err, hb_client_t, hb_mutation_t, hb_result_t, void* extra) {
  *static_cast<int32_t*>(extra) = err;
}

void ClientDone(int32_t err, hb_client_t, void* extra) { *static_cast<int32_t*>(extra) = err; }

void RecordDone(int32_t, streams_producer_record_t, int, int64_t, void*) {}

// The parent opens one handle of each kind before the fork, and the child tries to use them.
// Afterwards the parent uses and closes the same handles, which shows that the child's attempts
// changed nothing for it.
TEST_F(ForkedChildTest, CallsOnTheParentsStateFailAtOnce) {
  ASSERT_EQ(Put("/f", "text"), 0);
  cluster_.MakeStream("/s", /*autoCreate=*/true);

  hb_connection_t connection = nullptr;
  hb_client_t client = nullptr;
  ASSERT_EQ(hb_connection_create(nullptr, nullptr, &connection), 0);
  ASSERT_EQ(hb_client_create(connection, &client), 0);

  streams_config_t config = nullptr;
  streams_producer_t producer = nullptr;
  streams_topic_partition_t tp = nullptr;
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  ASSERT_EQ(streams_producer_create(config, &producer), 0);
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &tp), 0);
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "v", 1, &record), 0);

  // Fetched before the fork, so the child's checks use the parent's handle and do not call fs()
  // themselves.
  hdfsFS parentFs = fs();
  hdfsFile parentFile = Open("/f", O_RDONLY);
  ASSERT_NE(parentFile, nullptr);
  Checks checks;
  checks.rows = {
      {"hdfsGetPathInfo",
       [&] { return hdfsGetPathInfo(parentFs, "/f") == nullptr && errno == ECHILD; }},
      {"hdfsRead",
       [&] {
         char byte;
         return hdfsRead(parentFs, parentFile, &byte, 1) == -1 && errno == ECHILD;
       }},
      {"hdfsCloseFile",
       [&] { return hdfsCloseFile(parentFs, parentFile) == -1 && errno == ECHILD; }},
      {"hdfsConnect", [] { return hdfsConnect("default", 0) == nullptr && errno == ECHILD; }},
      {"hdfsConnectNewInstance",
       [] { return hdfsConnectNewInstance("default", 0) == nullptr && errno == ECHILD; }},
      {"hb_mutation_send",
       [&] {
         // In the child this create is refused as well and leaves `put` null, as the test of the
         // creates below checks. The send therefore has to answer ECHILD before it judges the
         // mutation.
         hb_put_t put = nullptr;
         hb_put_create(reinterpret_cast<const byte_t*>("k"), 1, &put);
         hb_mutation_set_table(put, "/t", 2);
         // Must still be -1 afterwards: a refused send reports through its return value alone and
         // does not run the callback.
         int32_t told = -1;
         return hb_mutation_send(client, put, MutationDone, &told) == ECHILD && told == -1;
       }},
      {"hb_client_flush",
       [&] {
         int32_t told = -1;
         return hb_client_flush(client, ClientDone, &told) == ECHILD && told == -1;
       }},
      {"streams_producer_send",
       [&] { return streams_producer_send(producer, record, RecordDone, nullptr) == ECHILD; }},
      {"streams_producer_flush", [&] { return streams_producer_flush(producer) == ECHILD; }},
  };
  int status = 0;
  const std::string said = InChild(checks, &status);
  // Fails for a child that died of a signal or was killed for hanging, where WEXITSTATUS would
  // mean nothing.
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_THAT(said, HasSubstr("hdfsGetPathInfo refused in process"));
  EXPECT_THAT(said, HasSubstr("hdfsCloseFile refused in process"));
  // The same words serve hdfsConnect and hdfsConnectNewInstance, so this does not tell which of
  // them wrote the line.
  EXPECT_THAT(said, HasSubstr("Connecting refused in process"));
  EXPECT_THAT(said, HasSubstr("it is a child of fork()"));

  // The parent goes on as before.
  hdfsFileInfo* info = hdfsGetPathInfo(parentFs, "/f");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mSize, 4);
  hdfsFreeFileInfo(info, 1);
  // The child's hdfsCloseFile was refused, so the parent's file is still open and closes normally.
  EXPECT_EQ(hdfsCloseFile(parentFs, parentFile), 0);
  EXPECT_EQ(streams_producer_send(producer, record, RecordDone, nullptr), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  // The destroy finishes through its callback. The loop below waits for that, so that the
  // connection is destroyed only after its client is gone.
  int32_t gone = -1;
  ASSERT_EQ(hb_client_destroy(client, ClientDone, &gone), 0);
  while (gone == -1) std::this_thread::yield();
  EXPECT_EQ(hb_connection_destroy(connection), 0);
}

size_t ThreadsOfThisProcess() {
  // Linux keeps one entry per thread in this directory. "self" is resolved at each call, so in the
  // child it counts the child's threads.
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

// Each create answers ECHILD with its out pointer left null, before a thread starts.
template <typename Out>
std::function<bool()> RefusedCreate(int32_t (*create)(Out*)) {
  // Wraps a create function as a row for Checks. Other creates with more arguments are first
  // narrowed to the out pointer by a lambda.
  return [create] {
    Out made{};
    return create(&made) == ECHILD && made == Out{};
  };
}

TEST_F(ForkedChildTest, EveryCreateInTheChildIsRefusedAtOnce) {
  // The library's threads run in the parent, so that the child is one of its forked children.
  hb_connection_t connection = nullptr;
  ASSERT_EQ(hb_connection_create(nullptr, nullptr, &connection), 0);
  // Static, so the lambdas can use it without a capture; only a lambda without captures converts
  // to the function pointer that RefusedCreate takes.
  static const byte_t kKey[] = {'k'};
  // Filled by the first row and compared by the last, both in the child. A count taken in the
  // parent would not do, since it includes threads that fork() does not copy. The parent's own
  // copy stays 0.
  size_t threadsAtFork = 0;
  Checks checks;
  checks.rows = {
      {"the threads at the fork", [&] { return (threadsAtFork = ThreadsOfThisProcess()) > 0; }},
      {"hb_connection_create", RefusedCreate<hb_connection_t>([](hb_connection_t* out) {
         return hb_connection_create(nullptr, nullptr, out);
       })},
      {"hb_connection_create with no pointer",
       [] { return hb_connection_create(nullptr, nullptr, nullptr) == ECHILD; }},
      {"hb_connection_create_as_user", RefusedCreate<hb_connection_t>([](hb_connection_t* out) {
         return hb_connection_create_as_user(nullptr, nullptr, "nobody", out);
       })},
      {"hb_put_create",
       RefusedCreate<hb_put_t>([](hb_put_t* out) { return hb_put_create(kKey, 1, out); })},
      {"hb_delete_create",
       RefusedCreate<hb_delete_t>([](hb_delete_t* out) { return hb_delete_create(kKey, 1, out); })},
      {"hb_get_create",
       RefusedCreate<hb_get_t>([](hb_get_t* out) { return hb_get_create(kKey, 1, out); })},
      {"hb_coldesc_create", RefusedCreate<hb_columndesc>([](hb_columndesc* out) {
         return hb_coldesc_create(kKey, 1, out);
       })},
      {"streams_config_create", RefusedCreate<streams_config_t>(streams_config_create)},
      {"streams_topic_partition_create",
       RefusedCreate<streams_topic_partition_t>([](streams_topic_partition_t* out) {
         return streams_topic_partition_create("/s:t", 0, out);
       })},
      {"streams_producer_create", RefusedCreate<streams_producer_t>([](streams_producer_t* out) {
         return streams_producer_create(nullptr, out);
       })},
      {"streams_consumer_create", RefusedCreate<streams_consumer_t>([](streams_consumer_t* out) {
         return streams_consumer_create(nullptr, out);
       })},
      {"hdfsNewBuilder", [] { return hdfsNewBuilder() == nullptr && errno == ECHILD; }},
      {"hdfsConnectAsUser",
       [] { return hdfsConnectAsUser("default", 0, "nobody") == nullptr && errno == ECHILD; }},
      {"fuseInit",
       [] {
         init_params_t params{};
         // The interface's -1 and errno form is expected here, unlike the hb and streams creates,
         // which return ECHILD itself.
         return fuseInit(nullptr, &params) == -1 && errno == ECHILD;
       }},
      {"fuseConnectCluster",
       [] {
         hdfsFS made = nullptr;
         return fuseConnectCluster("default", &made) == -1 && errno == ECHILD && made == nullptr;
       }},
      {"no thread started", [&] { return ThreadsOfThisProcess() == threadsAtFork; }},
  };
  int status = 0;
  const std::string said = InChild(checks, &status);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  for (const char* create :
       {"hb_connection_create", "hb_put_create", "hb_get_create", "hb_coldesc_create",
        "streams_config_create", "streams_topic_partition_create", "streams_producer_create",
        "streams_consumer_create", "hdfsNewBuilder", "fuseInit"}) {
    EXPECT_THAT(said, HasSubstr(std::string(create) + " refused in process")) << create;
  }
  // No row passes in a handle made by the parent, so no refusal may give that as its reason.
  EXPECT_THAT(said, Not(HasSubstr("belongs to the parent")));
  // The parent's connection outlived the refusals in the child and can still be destroyed.
  EXPECT_EQ(hb_connection_destroy(connection), 0);
}

// The counterpart of the tests above: this one makes no library call of its own before the fork,
// so the child must be able to connect, write and disconnect like any other process.
TEST_F(ForkedChildTest, AChildForkedBeforeTheLibraryStartedIsAProcessOfItsOwn) {
  Checks checks;
  checks.rows = {{"hdfsConnect and a write", [this] {
                    hdfsFS own = hdfsConnect("default", 0);
                    if (own == nullptr) return false;
                    hdfsFile file = hdfsOpenFile(own, "/child", O_WRONLY, 0, 0, 0);
                    // The order of the conditions matters: no write without an open file, and the
                    // close counts only after a full write.
                    const bool wrote = file != nullptr && hdfsWrite(own, file, "c", 1) == 1 &&
                                       hdfsCloseFile(own, file) == 0;
                    // The disconnect stands first so that it runs even when the write failed.
                    return hdfsDisconnect(own) == 0 && wrote;
                  }}};
  int status = 0;
  const std::string said = InChild(checks, &status);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  // Asked of the cluster from the parent, so the result does not rest on the child's word alone.
  EXPECT_TRUE(cluster_.Exists("/child"));
}

}  // namespace
}  // namespace vesk::fs::test
