// What base/ offers over the system's threads, shared memory, environment and error codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <latch>
#include <numeric>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/guid.h"
#include "base/install_root.h"
#include "base/server_address.h"
#include "base/shared_segment.h"
#include "base/string_printf.h"
#include "base/thread.h"
#include "base/thread_local_store.h"

namespace vesk::fs {
namespace {

// Each block holds a pointer to the count of deletions.
class ThreadLocalStoreTest : public testing::Test {
 protected:
  using Count = std::atomic<int>;

  // The block stores a Count*, so its address is a Count**: the first dereference reads the
  // pointer, the second reaches the counter.
  static void CountDeletion(void* block) { ++**static_cast<Count**>(block); }

  void CreateBlock(ThreadLocalStore& store) {
    ASSERT_EQ(store.getLocalStore(), nullptr);
    void* block = store.createLocalStore(sizeof(Count*));
    ASSERT_EQ(store.getLocalStore(), block);
    *static_cast<Count**>(block) = &deleted_;
  }

  // Atomic because the deleter also runs on other threads as they end.
  Count deleted_ = 0;
};

TEST_F(ThreadLocalStoreTest, ABlockIsDeletedOnceOnRequestOrWhenItsThreadEnds) {
  ThreadLocalStore store(CountDeletion), other(CountDeletion), silent;
  CreateBlock(store);
  // The unnamed jthread is joined at the end of this statement, so its block is already deleted
  // when the count is read; this thread's own block stays.
  std::jthread([&] { CreateBlock(store); });
  EXPECT_EQ(deleted_, 1);

  store.deleteLocalStore();
  // The second call finds no block left and must not count again: 1 + 1 = 2.
  store.deleteLocalStore();
  EXPECT_EQ(deleted_, 2);

  // Three blocks go but only two are counted, as `silent` has no deleter: 2 + 2 = 4. The thread's
  // end then finds nothing more to delete.
  std::jthread([&] {
    for (ThreadLocalStore* each : {&store, &other, &silent}) CreateBlock(*each);
    EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);
    EXPECT_EQ(deleted_, 4);
  });
  EXPECT_EQ(deleted_, 4);
}

TEST_F(ThreadLocalStoreTest, TheStoreTakesTheBlocksOfLivingThreadsWithIt) {
  auto store = std::make_unique<ThreadLocalStore>(CountDeletion);
  std::latch created(1), destroyed(1);
  std::thread thread([&] {
    CreateBlock(*store);
    created.count_down();
    destroyed.wait();
  });
  created.wait();
  // The thread is still waiting with its block in place, so the deletion has to happen here, and
  // its later exit must not repeat it.
  store.reset();
  EXPECT_EQ(deleted_, 1);
  destroyed.count_down();
  thread.join();
  EXPECT_EQ(deleted_, 1);
}

TEST(Thread, HasItsOwnIdAndACutName) {
  // The capture is evaluated here, on the starting thread, so the body compares two different
  // threads' ids.
  const auto body = [starter = GetMyThreadId()] {
    EXPECT_NE(GetMyThreadId(), starter);
    char name[16];
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Linux keeps 16 bytes of a thread name with the terminator, hence 15 characters.
    EXPECT_STREQ(name, "a-rather-long-t");
  };
  std::thread thread;
  ASSERT_EQ(StartThread("a-rather-long-thread-name", body, &thread), 0);
  thread.join();
}

TEST(SharedSegment, IsReachedByIdAndGoesWithItsLastUser) {
  SharedSegment owner, visitor;
  ASSERT_EQ(owner.Create(IPC_PRIVATE, 1234, 0600), 0);
  const int id = owner.id();
  ASSERT_EQ(visitor.Attach(id), 0);
  ASSERT_EQ(visitor.size(), 1234u);
  owner.bytes().back() = 7;
  owner.Detach();
  EXPECT_EQ(visitor.bytes().back(), 7);

  // Assigning an empty segment drops the last attachment, after which the id names nothing.
  visitor = SharedSegment();
  EXPECT_EQ(visitor.Attach(id), EINVAL);
}

TEST(Guid, IsFreshAndStampedWithTheTime) {
  GUID first, second;
  GenerateGuid(&first);
  GenerateGuid(&second);
  EXPECT_NE(first.id64[0], second.id64[0]);
  // The seconds sit above the low 24 bits of the second word.
  EXPECT_NEAR(first.id64[1] >> 24, WallSeconds(), 60);

  char text[kGuidTextSize];
  GenerateGuidAsString(text);
  EXPECT_THAT(text, testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
}

TEST(Guid, HashMatchesAValueWorkedOutSeparately) {
  std::array<uint8_t, 30> record;
  // Fills 226 to 255, ending on the largest value a byte holds.
  std::iota(record.begin(), record.end(), 226);
  EXPECT_EQ(MurmurHash64A(record, 0x7fffffff), 0xdfa904a1b157da79u);
}

TEST(Texts, ErrorCodesOfEitherSign) {
  EXPECT_STREQ(STRERROR(0), "Success");
  EXPECT_STREQ(STRERROR(-116), "Stale File handle");
  EXPECT_STREQ(STRERROR(20020), "No ticket to communicate with the server");
  EXPECT_STREQ(STRERROR(-ENOENT), "No such file or directory");
  // Both texts are used in one call, so the second must not overwrite the first. INT_MIN has no
  // positive counterpart and is printed as given.
  EXPECT_EQ(StringPrintf("%s, %s", STRERROR(20022), STRERROR(INT_MIN)),
            "Unknown error 20022, Unknown error -2147483648");
}

TEST(Texts, FormatsAtAnyLength) {
  for (int width : {255, 256, 5000}) {
    EXPECT_EQ(StringPrintf("%*d", width, 7), std::string(width - 1, ' ') + "7");
  }
  EXPECT_EQ(FormatServerAddress(0xc0a8'01fe'0000'ea60), "192.168.1.254:60000");
}

TEST(InstallRoot, FollowsTheEnvironment) {
  setenv("VESK_HOME", "/srv/vesk/", 1);
  // The root's trailing slash and the path's leading one become a single slash; below, a path
  // without one gains it.
  EXPECT_EQ(InstallPath("/conf/a"), "/srv/vesk/conf/a");
  unsetenv("VESK_HOME");
  EXPECT_EQ(InstallPath("conf/a"), "/opt/vesk/conf/a");
}

}  // namespace
}  // namespace vesk::fs
