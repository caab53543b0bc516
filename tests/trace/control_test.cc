/*
 * Exercises the shared memory through which another process can read and change a tracer's levels,
 * and the shared segments for statistics. Tool plays that other process: it attaches by segment id
 * and reads and writes raw offsets. A request is made by filling in the entries and isPut, then
 * setting modifyDebug, which the tracer clears once it has dealt with the request. The fake clock
 * is advanced while waiting for that.
 */
#include <gmock/gmock.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "support/fake_clock.h"
#include "trace/stats.h"
#include "trace/trace.h"
#include "trace_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

constexpr int kClient = 43;
// One past the last module, 77. As an entry of setLevel it addresses all modules at once;
// SetTraceLevel refuses it as a module number.
constexpr int kAllModules = 78;

// The outside tool's view of the control segment, by the offsets that it knows.
class Tool {
 public:
  explicit Tool(int shmid) { EXPECT_EQ(segment_.Attach(shmid), 0); }

  size_t size() const { return segment_.size(); }
  std::atomic_ref<uint8_t> modifyDebug() { return At<uint8_t>(0); }
  std::atomic_ref<uint8_t> isPut() { return At<uint8_t>(1); }
  // Entries run from 0 to 78, so the last one, for all modules, is at 4 + 4 * 78 = 316, right
  // before the levels at 320.
  std::atomic_ref<int32_t> setLevel(int entry) { return At<int32_t>(4 + 4 * entry); }
  std::atomic_ref<int32_t> traceLevel(int module) { return At<int32_t>(320 + 4 * module); }

 private:
  template <typename T>
  std::atomic_ref<T> At(size_t offset) {
    // Atomic because the tracer reads and writes the same bytes concurrently. The offsets of the
    // 32-bit fields are multiples of 4, as atomic_ref needs them aligned.
    return std::atomic_ref(*reinterpret_cast<T*>(segment_.data() + offset));
  }

  SharedSegment segment_;
};

class ControlTest : public TraceFixture {
 protected:
  void Ask(Tool& tool, bool put) {
    tool.isPut() = put;
    // Set last: it announces the request, so the levels and isPut must already be in place.
    tool.modifyDebug() = 1;
    ASSERT_TRUE(clock_.AdvanceUntil(60s, [&] { return tool.modifyDebug() == 0; }));
  }

  FakeClock clock_;
};

TEST_F(ControlTest, AToolChangesLevelsAndTheFlusherWritesOut) {
  ASSERT_EQ(InitGT(nullptr, log_.c_str()), 0);
  Tool tool(GT.load()->shmid());
  EXPECT_EQ(tool.size(), 1234);
  EXPECT_EQ(tool.traceLevel(0), 3);
  EXPECT_EQ(tool.traceLevel(kClient), 1);

  tool.setLevel(kClient) = 4;
  tool.setLevel(0) = 7;
  // Without isPut the request is acknowledged but no level changes; the entries stay for the next
  // one.
  Ask(tool, /*put=*/false);
  EXPECT_EQ(tool.traceLevel(kClient), 1);
  Ask(tool, /*put=*/true);
  EXPECT_EQ(tool.traceLevel(kClient), 4);
  // An entry that was applied is reset to -1. The 7 for module 0 is out of range, so its level
  // stays 3 and the entry is left as it was.
  EXPECT_EQ(tool.setLevel(kClient), -1);
  EXPECT_EQ(tool.traceLevel(0), 3);
  EXPECT_EQ(tool.setLevel(0), 7);
  TRACE(Client, Debug, "raised");

  // A 5 for all modules brings back the starting levels, 1 for the client and 3 for module 0, so
  // the next debug line is not logged.
  tool.setLevel(kAllModules) = 5;
  Ask(tool, /*put=*/true);
  EXPECT_EQ(tool.traceLevel(kClient), 1);
  EXPECT_EQ(tool.traceLevel(0), 3);
  EXPECT_EQ(tool.isPut(), 0);
  TRACE(Client, Debug, "restored");
  TRACE(Global, Info, "last");
  ASSERT_TRUE(clock_.AdvanceUntil(60s, [&] { return Logged().size() >= 2; }));
  EXPECT_THAT(Logged(), ElementsAre("raised", testing::EndsWith(" last")));
}

int PermissionsOf(int shmid) {
  shmid_ds settings;
  // A failed query gives -1, which no mode can equal.
  return shmctl(shmid, IPC_STAT, &settings) == 0 ? settings.shm_perm.mode & 0777 : -1;
}

// Other users could raise the levels of a process until its disk fills, or silence its errors.
TEST_F(ControlTest, OnlyTheOwnerAndRootReachTheSegments) {
  ASSERT_EQ(InitGT(nullptr, log_.c_str()), 0);
  EXPECT_EQ(PermissionsOf(GT.load()->shmid()), 0600);
  int statistics = -1;
  ASSERT_NE(Stats::CreateAnonymousShm(100, &statistics), nullptr);
  EXPECT_EQ(PermissionsOf(statistics), 0600);
}

TEST_F(ControlTest, AnotherProcessReachesTheSegmentWhichGoesWithItsOwner) {
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  const pid_t owner = fork();
  if (owner == 0) {
    // The child starts the tracer and so owns the segment. It sends the id, or -1 on failure, and
    // then waits for the parent to raise its level.
    const int id = InitGT(nullptr, log_.c_str()) == 0 ? GT.load()->shmid() : -1;
    const bool raised = write(ids[1], &id, sizeof(id)) > 0 &&
                        clock_.AdvanceUntil(60s, [] { return TRACE_ENABLED(Client, Debug); });
    // Leaves without destructors or the test framework's teardown, and the segment must still
    // disappear.
    _exit(raised ? 0 : 1);
  }
  int id = -1;
  ASSERT_EQ(read(ids[0], &id, sizeof(id)), sizeof(id));
  {
    // Detached at the end of this block: a removed segment lives on while anyone is attached, and
    // the query at the end would still find it.
    Tool tool(id);
    tool.setLevel(kClient) = 4;
    tool.isPut() = 1;
    tool.modifyDebug() = 1;
  }
  int status = -1;
  waitpid(owner, &status, 0);
  EXPECT_EQ(status, 0);
  shmid_ds settings;
  EXPECT_EQ(shmctl(id, IPC_STAT, &settings), -1);
}

TEST_F(ControlTest, AStrangersSegmentUnderTheKeyIsLeftAlone) {
  // Takes the key equal to the process id before the tracer starts. IPC_EXCL ensures a new
  // segment, which is filled with zeros.
  const int strangers = shmget(getpid(), 4096, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(strangers, -1);
  const ScopeExit remove([&] { shmctl(strangers, IPC_RMID, nullptr); });
  ASSERT_EQ(InitGT(nullptr, log_.c_str()), 0);
  EXPECT_EQ(Tool(GT.load()->shmid()).size(), 1234);
  EXPECT_EQ(shmget(getpid(), 0, 0), strangers);
  // Still zero, so the tracer wrote no entries into it.
  EXPECT_EQ(Tool(strangers).setLevel(0), 0);
}

TEST_F(ControlTest, AFailedStartLeavesNoTracerAndTheFirstSuccessWins) {
  EXPECT_EQ(InitGT(nullptr, dir_.Path("missing/log").c_str()), EINVAL);
  EXPECT_EQ(GT.load(), nullptr);
  TRACE(Client, Err, "dropped");
  EXPECT_EQ(InitGT(nullptr, log_.c_str()), 0);
  // Reports success but does not replace the running tracer: "kept" goes to the log of the first
  // one.
  EXPECT_EQ(InitGT(&tracer_), 0);
  TRACE(Client, Err, "kept");
  EXPECT_THAT(Logged(), ElementsAre("kept"));
}

TEST_F(ControlTest, SetTraceLevelRefusesNumbersOutOfRange) {
  const auto set = [&](int module, int level) {
    // Neither 0 nor -EINVAL, so a callback that had not run by the time the call returns would
    // show.
    int result = 1;
    tracer_.SetTraceLevel(
        module, level, [](void* arg, int err) { *static_cast<int*>(arg) = err; }, &result);
    return result;
  };
  for (const auto& [module, level] : {std::pair{78, 0}, {-1, 0}, {kClient, 5}, {kClient, -1}}) {
    EXPECT_EQ(set(module, level), -EINVAL);
  }
  EXPECT_EQ(set(kClient, 4), 0);
  EXPECT_EQ(tracer_.GetModuleLevel(Module::Client), 4);
  EXPECT_TRUE(GTrace::debugTraceEnabled());
}

TEST(StatsTest, SegmentsAreSharedByIdAndByKey) {
  int id = -1;
  auto* anonymous = static_cast<char*>(Stats::CreateAnonymousShm(100, &id));
  ASSERT_NE(anonymous, nullptr);
  anonymous[99] = 'a';
  // Attached a second time, by id; the last of the 100 bytes shows what was written through the
  // first pointer.
  EXPECT_EQ(static_cast<char*>(Stats::AttachShm(id))[99], 'a');

  // The process id keeps test runs going on side by side from sharing a key.
  const key_t key = 0x7e000000 + getpid();
  // Failures go to the trace: the process's standard output is its owner's.
  testing::internal::CaptureStdout();
  // Attaching by key does not create the segment.
  EXPECT_EQ(Stats::AttachShm(key, 100), nullptr);
  auto* keyed = static_cast<char*>(Stats::CreateShm(key, 100));
  ASSERT_NE(keyed, nullptr);
  id = shmget(key, 0, 0);
  // A System V segment outlives its process unless it is removed.
  const ScopeExit remove([&] { shmctl(id, IPC_RMID, nullptr); });
  keyed[0] = 'k';
  EXPECT_EQ(*static_cast<char*>(Stats::AttachShm(key, 100)), 'k');

  EXPECT_NE(Stats::ShmChangePerms(key, 100, 0600, "no such user", nullptr), 0);
  EXPECT_NE(Stats::ShmChangePerms(key, 100, 0600, nullptr, "no such group"), 0);
  // Covers the failed attach and both failed permission changes above.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Stats::ShmChangePerms(key, 100, 0640, nullptr, "root"), 0);
  shmid_ds settings;
  ASSERT_EQ(shmctl(id, IPC_STAT, &settings), 0);
  EXPECT_EQ(settings.shm_perm.mode & 0777, 0640);
  EXPECT_EQ(settings.shm_perm.gid, 0);
}

}  // namespace
}  // namespace vesk::fs::test
