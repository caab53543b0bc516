// The registry that every entry point asks about the handle it was given.

#include "base/handle_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <string>
#include <thread>

namespace vesk::fs {
namespace {

constexpr HandleKind kCup{"cup"};
constexpr HandleKind kSaucer{"saucer"};

struct Cup {
  Cup() { EnterHandle(this, kCup); }
};

TEST(HandleRegistryTest, ACallPassesOnlyOnALiveHandleOfItsKind) {
  Cup cup;
  int stranger = 0;
  EXPECT_EQ(HandleCall(&cup, kCup).error(), 0);

  const HandleCall null(nullptr, kCup), unknown(&stranger, kCup), other(&cup, kSaucer);
  EXPECT_EQ(null.error(), EINVAL);
  EXPECT_EQ(unknown.error(), EINVAL);
  EXPECT_EQ(other.error(), EINVAL);
  EXPECT_EQ(other.Refusal("drink"), "drink: the saucer handle is a cup, not a saucer");
  EXPECT_EQ(null.Refusal("drink"), "drink: the cup handle is null");

  ASSERT_EQ(CloseHandle(&cup, kCup), 0);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), EINVAL) << "a closed handle is refused";
  EXPECT_EQ(CloseHandle(&cup, kCup), EINVAL) << "a second close is refused";
}

TEST(HandleRegistryTest, ACloseWaitsForTheCallsInTheHandleAndRefusesNewOnes) {
  Cup cup;
  std::latch entered(1), release(1);
  std::atomic<bool> callEnded = false;
  std::thread caller([&] {
    const HandleCall call(&cup, kCup);
    entered.count_down();
    release.wait();
    callEnded = true;
  });
  entered.wait();
  std::thread closer([&] {
    EXPECT_EQ(CloseHandle(&cup, kCup), 0);
    EXPECT_TRUE(callEnded) << "the close returned while a call was in the handle";
  });
  // The close has begun once new calls are refused.
  while (HandleCall(&cup, kCup).error() == 0) std::this_thread::yield();
  release.count_down();
  caller.join();
  closer.join();
}

TEST(HandleRegistryTest, ACloseFromInsideACallOnTheHandleIsRefusedOrLeftToTheLastCall) {
  Cup cup;
  {
    const HandleCall call(&cup, kCup);
    EXPECT_EQ(CloseHandle(&cup, kCup), EDEADLK);
    EXPECT_EQ(HandleCall(&cup, kCup).error(), 0) << "a refused close leaves the handle live";
  }
  int finished = 0;
  {
    const HandleCall outer(&cup, kCup);
    {
      const HandleCall callback(&cup, kCup);
      EXPECT_EQ(CloseHandleWhenFree(&cup, kCup, [&] { ++finished; }), 0);
      EXPECT_EQ(HandleCall(&cup, kCup).error(), 0) << "a call nested in one on the handle ends";
    }
    EXPECT_EQ(finished, 0);
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), EINVAL);
  EXPECT_EQ(CloseHandleWhenFree(&cup, kCup, [&] { ++finished; }), EINVAL);
  EXPECT_EQ(finished, 1);
}

TEST(HandleRegistryTest, AnAddressHandedOutAtEachOpenStaysLiveUntilClosedAsOften) {
  Cup cup;
  EnterHandle(&cup, kCup);
  EXPECT_EQ(CloseHandle(&cup, kCup), 0);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), 0);
  EXPECT_EQ(CloseHandle(&cup, kCup), 0);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), EINVAL);
  EXPECT_EQ(CloseHandle(&cup, kCup), EINVAL) << "closed more often than opened";
}

TEST(HandleRegistryTest, AnOpenWhileTheLastCloseWaitsKeepsTheHandle) {
  Cup cup;
  std::latch entered(1), release(1);
  std::thread caller([&] {
    const HandleCall call(&cup, kCup);
    entered.count_down();
    release.wait();
  });
  entered.wait();
  std::thread closer([&] { EXPECT_EQ(CloseHandle(&cup, kCup), 0); });
  while (HandleCall(&cup, kCup).error() == 0) std::this_thread::yield();
  EnterHandle(&cup, kCup);
  closer.join();  // Ends while the call is still in: the object stays for the new open.
  EXPECT_EQ(HandleCall(&cup, kCup).error(), 0);
  release.count_down();
  caller.join();
  EXPECT_EQ(CloseHandle(&cup, kCup), 0);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), EINVAL);
}

TEST(HandleRegistryTest, AHandleThatMayNotCloseYetStaysLive) {
  Cup cup;
  EXPECT_EQ(CloseHandle(&cup, kCup, [] { return EBUSY; }), EBUSY);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), 0);
  EXPECT_EQ(CloseHandle(&cup, kCup, [] { return 0; }), 0);
  EXPECT_EQ(HandleCall(&cup, kCup).error(), EINVAL);
}

// Threads call on handles while others close them: every call either passes on a live handle or
// is refused, and every handle is closed once.
TEST(HandleRegistryTest, CallsAndClosesOfManyThreadsCountEachHandleOnce) {
  constexpr int kCups = 64;
  static Cup* cups[kCups];
  for (auto& cup : cups) cup = new Cup;
  std::atomic<int> closed = 0;
  std::atomic<bool> inUseAfterClose = false;
  std::atomic<bool> gone[kCups] = {};
  std::thread threads[6];
  for (int t = 0; t < 6; ++t) {
    threads[t] = std::thread([&, t] {
      for (int round = 0; round < 2000; ++round) {
        const int i = (round * 7 + t * 13) % kCups;
        if (t < 2 && round % 50 == 0) {
          if (CloseHandle(cups[i], kCup) == 0) {
            gone[i] = true;
            ++closed;
          }
          continue;
        }
        const HandleCall call(cups[i], kCup);
        if (call && gone[i]) inUseAfterClose = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(inUseAfterClose);
  int stillLive = 0;
  for (int i = 0; i < kCups; ++i) {
    if (HandleCall(cups[i], kCup)) ++stillLive;
    if (!gone[i]) CloseHandle(cups[i], kCup);
    delete cups[i];
  }
  EXPECT_EQ(stillLive + closed, kCups);
}

}  // namespace
}  // namespace vesk::fs
