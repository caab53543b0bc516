// The registry that every entry point asks about the handle it was given.

#include "base/handle_registry.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::fs {
namespace {

constexpr HandleKind kCup{"cup"};
constexpr HandleKind kSaucer{"saucer"};
constexpr HandleKind kTeapot{"teapot", nullptr, /*manyThreads=*/true};

// A handle in memory of the caller's, which the registry finds by its address, or in handle
// memory, which it tells by the block's word.
struct Cup {
  explicit Cup(const HandleKind& kind = kCup) { EnterHandle(this, kind); }
  char tea[40] = {};
};
struct HandleCup : HandleMemory {
  explicit HandleCup(const HandleKind& kind = kCup) { EnterHandle(this, kind); }
  char tea[40] = {};
};

enum class Where { kCallersMemory, kHandleMemory };

void* NewCup(Where where, const HandleKind& kind = kCup) {
  if (where == Where::kHandleMemory) return new HandleCup(kind);
  return new Cup(kind);
}

void DeleteCup(Where where, void* cup) {
  if (where == Where::kHandleMemory) {
    delete static_cast<HandleCup*>(cup);
  } else {
    delete static_cast<Cup*>(cup);
  }
}

class HandleRegistryTest : public testing::TestWithParam<Where> {
 protected:
  // One cup for the test, deleted at its end.
  class TestCup {
   public:
    explicit TestCup(Where where, const HandleKind& kind = kCup)
        : where_(where), cup_(NewCup(where, kind)) {}
    ~TestCup() { DeleteCup(where_, cup_); }
    TestCup(const TestCup&) = delete;
    TestCup& operator=(const TestCup&) = delete;
    void* get() const { return cup_; }

   private:
    const Where where_;
    void* const cup_;
  };
};

INSTANTIATE_TEST_SUITE_P(InEitherMemory, HandleRegistryTest,
                         testing::Values(Where::kCallersMemory, Where::kHandleMemory),
                         [](const auto& info) {
                           return info.param == Where::kHandleMemory ? "HandleMemory"
                                                                     : "CallersMemory";
                         });

TEST_P(HandleRegistryTest, ACallPassesOnlyOnALiveHandleOfItsKind) {
  const TestCup cup(GetParam());
  int stranger = 0;
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), 0);

  const HandleCall null(nullptr, kCup), unknown(&stranger, kCup), other(cup.get(), kSaucer);
  EXPECT_EQ(null.error(), EINVAL);
  EXPECT_EQ(unknown.error(), EINVAL);
  for (const uintptr_t madeUp : {uintptr_t{16}, uintptr_t{0xdead0000}, ~uintptr_t{0} << 4}) {
    EXPECT_EQ(HandleCall(reinterpret_cast<void*>(madeUp), kCup).error(), EINVAL) << madeUp;
  }
  EXPECT_EQ(HandleCall(static_cast<char*>(cup.get()) + 16, kCup).error(), EINVAL)
      << "an address inside a handle is none";
  EXPECT_EQ(other.error(), EINVAL);
  EXPECT_EQ(other.Refusal("drink"), "drink: the saucer handle is a cup, not a saucer");
  EXPECT_EQ(null.Refusal("drink"), "drink: the cup handle is null");

  ASSERT_EQ(CloseHandle(cup.get(), kCup), 0);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), EINVAL) << "a closed handle is refused";
  EXPECT_EQ(CloseHandle(cup.get(), kCup), EINVAL) << "a second close is refused";
}

TEST_P(HandleRegistryTest, ACloseWaitsForTheCallsInTheHandleAndRefusesNewOnes) {
  const TestCup cup(GetParam());
  std::latch entered(1), release(1);
  std::atomic<bool> callEnded = false;
  std::thread caller([&] {
    const HandleCall call(cup.get(), kCup);
    entered.count_down();
    release.wait();
    callEnded = true;
  });
  entered.wait();
  std::thread closer([&] {
    EXPECT_EQ(CloseHandle(cup.get(), kCup), 0);
    EXPECT_TRUE(callEnded) << "the close returned while a call was in the handle";
  });
  // The close has begun once new calls are refused.
  while (HandleCall(cup.get(), kCup).error() == 0) std::this_thread::yield();
  release.count_down();
  caller.join();
  closer.join();
}

TEST_P(HandleRegistryTest, ACloseFromInsideACallOnTheHandleIsRefusedOrLeftToTheLastCall) {
  const TestCup cup(GetParam());
  {
    const HandleCall call(cup.get(), kCup);
    EXPECT_EQ(CloseHandle(cup.get(), kCup), EDEADLK);
    EXPECT_EQ(HandleCall(cup.get(), kCup).error(), 0) << "a refused close leaves the handle live";
  }
  int finished = 0;
  {
    const HandleCall outer(cup.get(), kCup);
    {
      const HandleCall callback(cup.get(), kCup);
      EXPECT_EQ(CloseHandleWhenFree(cup.get(), kCup, [&] { ++finished; }), 0);
      EXPECT_EQ(HandleCall(cup.get(), kCup).error(), 0)
          << "a call nested in one on the handle ends";
    }
    EXPECT_EQ(finished, 0);
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), EINVAL);
  EXPECT_EQ(CloseHandleWhenFree(cup.get(), kCup, [&] { ++finished; }), EINVAL);
  EXPECT_EQ(finished, 1);
}

TEST_P(HandleRegistryTest, AnAddressHandedOutAtEachOpenStaysLiveUntilClosedAsOften) {
  const TestCup cup(GetParam());
  EnterHandle(cup.get(), kCup);
  EXPECT_EQ(CloseHandle(cup.get(), kCup), 0);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), 0);
  EXPECT_EQ(CloseHandle(cup.get(), kCup), 0);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), EINVAL);
  EXPECT_EQ(CloseHandle(cup.get(), kCup), EINVAL) << "closed more often than opened";
}

TEST_P(HandleRegistryTest, AnOpenWhileTheLastCloseWaitsKeepsTheHandle) {
  const TestCup cup(GetParam());
  std::latch entered(1), release(1);
  std::thread caller([&] {
    const HandleCall call(cup.get(), kCup);
    entered.count_down();
    release.wait();
  });
  entered.wait();
  std::thread closer([&] { EXPECT_EQ(CloseHandle(cup.get(), kCup), 0); });
  while (HandleCall(cup.get(), kCup).error() == 0) std::this_thread::yield();
  EnterHandle(cup.get(), kCup);
  closer.join();  // Ends while the call is still in: the object stays for the new open.
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), 0);
  release.count_down();
  caller.join();
  EXPECT_EQ(CloseHandle(cup.get(), kCup), 0);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), EINVAL);
}

TEST_P(HandleRegistryTest, AHandleThatMayNotCloseYetStaysLive) {
  const TestCup cup(GetParam());
  EXPECT_EQ(CloseHandle(cup.get(), kCup, [] { return EBUSY; }), EBUSY);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), 0);
  EXPECT_EQ(CloseHandle(cup.get(), kCup, [] { return 0; }), 0);
  EXPECT_EQ(HandleCall(cup.get(), kCup).error(), EINVAL);
}

// Threads call on handles while others close them: every call either passes on a live handle or
// is refused, and every handle is closed once.
TEST_P(HandleRegistryTest, CallsAndClosesOfManyThreadsCountEachHandleOnce) {
  constexpr int kCups = 64;
  void* cups[kCups];
  for (auto& cup : cups) cup = NewCup(GetParam());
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
    DeleteCup(GetParam(), cups[i]);
  }
  EXPECT_EQ(stillLive + closed, kCups);
}

// A handle that many threads call at once counts them apart, and its close still waits for all.
TEST_P(HandleRegistryTest, ACloseWaitsForTheCallsOfEveryThreadOnAHandleOfManyThreads) {
  const TestCup teapot(GetParam(), kTeapot);
  constexpr int kCallers = 12;
  std::latch entered(kCallers), release(1);
  std::atomic<int> callsEnded = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      const HandleCall call(teapot.get(), kTeapot);
      EXPECT_TRUE(call);
      entered.count_down();
      release.wait();
      ++callsEnded;
    });
  }
  entered.wait();
  std::thread closer([&] {
    EXPECT_EQ(CloseHandle(teapot.get(), kTeapot), 0);
    EXPECT_EQ(callsEnded, kCallers) << "the close returned while calls were in the handle";
  });
  while (HandleCall(teapot.get(), kTeapot).error() == 0) std::this_thread::yield();
  release.count_down();
  for (auto& caller : callers) caller.join();
  closer.join();
}

// The memory of a destroyed handle stays handle memory: a call on its address is refused, or
// reaches a new handle there only if that is of the same kind.
TEST(HandleMemoryTest, TheAddressOfADestroyedHandleNamesOnlyANewOneOfItsKind) {
  auto* cup = new HandleCup;
  void* const address = cup;
  ASSERT_EQ(CloseHandle(address, kCup), 0);
  delete cup;
  EXPECT_EQ(HandleCall(address, kCup).error(), EINVAL);

  // Handle memory is taken again first where it was given back, so the next of its size lands
  // where the cup was.
  std::vector<HandleCup*> made;
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    made.push_back(new HandleCup(kSaucer));
    reused = made.back() == address;
  }
  ASSERT_TRUE(reused);
  const HandleCall stale(address, kCup);
  EXPECT_EQ(stale.error(), EINVAL);
  EXPECT_STREQ(stale.otherKind(), "saucer");
  ASSERT_EQ(CloseHandle(address, kSaucer), 0);
  EnterHandle(address, kCup);
  EXPECT_EQ(HandleCall(address, kCup).error(), 0) << "a new handle of the kind at the address";
  ASSERT_EQ(CloseHandle(address, kCup), 0);
  for (HandleCup* each : made) {
    if (each != address) (void)CloseHandle(each, kSaucer);
    delete each;
  }
}

// Handle memory that threads give back, destroying what other threads made, and that they still
// hold when they exit, is taken again: no two live objects share an address, and many rounds take
// no more addresses than one.
TEST(HandleMemoryTest, MemoryGivenBackOnOtherThreadsAndAtTheirExitIsTakenAgain) {
  struct BigCup : HandleMemory {
    char tea[3000] = {};  // A size of block that nothing else in this program takes.
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  const auto onThreads = [](auto work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& thread : threads) thread.join();
  };
  std::set<void*> seen;
  for (int round = 0; round < 20; ++round) {
    std::vector<BigCup*> made(kThreads * kEach);
    onThreads([&](int t) {
      for (int i = 0; i < kEach; ++i) made[t * kEach + i] = new BigCup;
    });
    ASSERT_EQ(std::set<void*>(made.begin(), made.end()).size(), made.size())
        << "two live objects at one address, in round " << round;
    seen.insert(made.begin(), made.end());
    onThreads([&](int t) {
      for (int i = 0; i < kEach; ++i) delete made[(t + 1) % kThreads * kEach + i];
    });
  }
  // One round's objects, and the last blocks of the slabs that they were cut from.
  EXPECT_LE(seen.size(), size_t{kThreads * kEach + 64});
}

// Memory given back on a thread after the thread has given back its own lists at its exit, as by
// the destructor of a thread key of the program's, goes to the shelves alone and is taken once.
TEST(HandleMemoryTest, MemoryGivenBackAfterItsThreadsExitIsTakenOnce) {
  struct MidCup : HandleMemory {
    char tea[1900] = {};  // A size of block that nothing else in this program takes.
  };
  delete new MidCup;  // The registry's own key comes first, so its destructor runs first.
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, [](void* cup) { delete static_cast<MidCup*>(cup); }), 0);
  std::thread([key] { ASSERT_EQ(pthread_setspecific(key, new MidCup), 0); }).join();
  std::vector<MidCup*> made;
  for (int i = 0; i < 200; ++i) made.push_back(new MidCup);
  EXPECT_EQ(std::set<MidCup*>(made.begin(), made.end()).size(), made.size())
      << "two live objects at one address";
  for (MidCup* cup : made) delete cup;
  pthread_key_delete(key);
}

// Threads that find the shelf of a size empty at once each cut a slab of their own: every object
// is a whole block of one thread's, and an address in bytes not yet cut, or cut but not yet
// shelved, is refused as no handle while they are.
TEST(HandleMemoryTest, SlabsCutAtOnceGiveDisjointBlocksAndTheirBytesAreNoHandleUntilMade) {
  struct WideCup : HandleMemory {
    char tea[6000] = {};  // A size of block that nothing else in this program takes.
  };
  constexpr int kThreads = 8;
  constexpr int kEach = 40;  // Four slabs' worth for each thread, to cut several at once.
  constexpr size_t kBlock = 6144;
  std::latch start(kThreads + 1);
  std::atomic<bool> done = false;
  std::atomic<uintptr_t> seed = 0;
  std::atomic<int> probedLive = 0;
  std::thread prober([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      const uintptr_t near = seed.load();
      if (near == 0) continue;
      // Object addresses past the newest one seen: in slabs being cut, or not cut yet.
      for (uintptr_t at = near + kBlock; at < near + 64 * kBlock; at += kBlock) {
        if (HandleCall(reinterpret_cast<void*>(at), kCup)) ++probedLive;
      }
    }
  });
  std::vector<std::vector<WideCup*>> made(kThreads);
  std::vector<std::thread> cutters;
  for (int t = 0; t < kThreads; ++t) {
    cutters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto* const cup = new WideCup;
        std::memset(cup->tea, 'a' + t, sizeof cup->tea);
        made[t].push_back(cup);
        seed.store(reinterpret_cast<uintptr_t>(cup));
      }
    });
  }
  for (std::thread& cutter : cutters) cutter.join();
  done = true;
  prober.join();
  EXPECT_EQ(probedLive, 0) << "an address that no handle was entered at passed as one";
  std::set<uintptr_t> starts;
  for (int t = 0; t < kThreads; ++t) {
    for (WideCup* cup : made[t]) {
      EXPECT_EQ(std::string(cup->tea, sizeof cup->tea), std::string(sizeof cup->tea, 'a' + t))
          << "a block of thread " << t << " overlaps another's";
      starts.insert(reinterpret_cast<uintptr_t>(cup));
    }
  }
  EXPECT_EQ(starts.size(), size_t{kThreads * kEach});
  for (auto it = starts.begin(); it != starts.end() && std::next(it) != starts.end(); ++it) {
    EXPECT_GE(*std::next(it) - *it, kBlock) << "two blocks closer than a block apart";
  }
  for (auto& each : made) {
    for (WideCup* cup : each) delete cup;
  }
}

// An object is aligned as its class asks, whether it is made in handle memory or, larger than a
// block or more aligned than one, on the heap, as when the range cannot be had.
template <size_t kAlignment, size_t kBytes>
struct alignas(kAlignment) AlignedCup : HandleMemory {
  char tea[kBytes] = {};
};
template <typename Aligned>
bool MadeAligned() {
  std::vector<Aligned*> made;
  bool aligned = true;
  for (int i = 0; i < 16; ++i) {
    made.push_back(new Aligned);
    aligned &= reinterpret_cast<uintptr_t>(made.back()) % alignof(Aligned) == 0;
  }
  for (Aligned* each : made) delete each;
  return aligned;
}
TEST(HandleMemoryTest, AnObjectIsAlignedAsItsClassAsks) {
  EXPECT_TRUE((MadeAligned<AlignedCup<64, 40>>())) << "in a block";
  EXPECT_TRUE((MadeAligned<AlignedCup<64, 200000>>())) << "larger than a block";
  EXPECT_TRUE((MadeAligned<AlignedCup<256, 40>>())) << "more aligned than a block";
}

}  // namespace
}  // namespace vesk::fs
