/*
 * Exercises the key helpers that tie a put buffer to its feed and tablet, and the controller that
 * lets buffers flush in registration order. The controller test runs two waiting threads, and each
 * unregistration passes the turn to the next buffer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/wait_for.h"
#include "table/put_buffer_controller.h"

namespace vesk::fs {
namespace {

TEST(StreamKeysTest, TheFeedPrefixEndsAtTheFirstColon) {
  const struct {
    const char* key;
    size_t feed;
  } cases[] = {{"abc:def", 3}, {"abc:de:f", 3}, {":abc", 0}, {"abc", 0}, {"", 0}};
  for (const auto& c : cases) {
    const StringRef key = c.key;
    EXPECT_EQ(GetTovrinTopicFeedSize(&key), c.feed) << c.key;
  }
  EXPECT_EQ(GetTovrinTopicFeedSize(nullptr), 0u);
}

TEST(StreamKeysTest, ABufferCoversItsTabletCutToItsFeed) {
  // The feed of F1:0005 spans F1: up to F1;, as ';' is the byte after ':'. Start F0 lies below
  // that and is raised to F1:, while an empty end is unbounded and becomes F1;.
  const struct {
    const char* tabletStart;
    const char* tabletEnd;
    const char* start;
    const char* end;
  } cases[] = {
      {"F0", "F2", "F1:", "F1;"},        {"F1:0003", "F1:0009", "F1:0003", "F1:0009"},
      {"F1:0003", "", "F1:0003", "F1;"}, {"", "", "F1:", "F1;"},
      {"F1:", "F1;", "F1:", "F1;"},
  };
  for (const auto& c : cases) {
    std::string start, end;
    GetTovrinStartAndEndKeyForPutBuffer(c.tabletStart, c.tabletEnd, "F1:0005", &start, &end);
    EXPECT_EQ(start, c.start) << c.tabletStart << " " << c.tabletEnd;
    EXPECT_EQ(end, c.end) << c.tabletStart << " " << c.tabletEnd;
  }
}

TEST(StreamKeysTest, MetadataTabletsEndAtOrBeforeTheFirstPartition) {
  for (const char* key : {"p000", "p00", "a", "", "o999999"}) {
    EXPECT_TRUE(IsTovrinMetadataTablet(key)) << key;
  }
  // Bytes must compare as unsigned: as a signed char, \xff would sort below p.
  for (const char* key : {"p0001", "q", "p001", "\xff"}) EXPECT_FALSE(IsTovrinMetadataTablet(key));
}

// Gives distinct addresses for indexes 0 to 3, with no real buffer behind them, so they serve only
// as identities.
DbClntPutBuffer* Buffer(int index) {
  static char buffers[4];
  return reinterpret_cast<DbClntPutBuffer*>(&buffers[index]);
}

TEST(StreamControllerTest, BuffersOfAFeedGoOutInTheOrderInWhichTheyWereMade) {
  auto* controller = new TovrinPutBufferController(nullptr);
  for (int i = 0; i < 3; ++i) controller->RegisterWithController(Buffer(i));
  EXPECT_TRUE(controller->GetFlushPermission(Buffer(0)));
  EXPECT_FALSE(controller->GetFlushPermission(Buffer(1)));

  std::atomic<int> permitted = 0;
  std::thread third([&] {
    EXPECT_TRUE(controller->GetFlushPermissionBlock(Buffer(2)));
    permitted = 3;
  });
  std::thread second([&] {
    EXPECT_TRUE(controller->GetFlushPermissionBlock(Buffer(1)));
    permitted = 2;
  });
  controller->UnregisterWithController(Buffer(0));
  ASSERT_TRUE(test::WaitFor([&] { return permitted == 2; }));
  EXPECT_FALSE(controller->PossiblyDelete());
  // Comes after the wait for 2, so that the third thread's 3 is the last value stored.
  controller->UnregisterWithController(Buffer(1));
  second.join();
  third.join();
  EXPECT_EQ(permitted, 3);
  controller->UnregisterWithController(Buffer(2));
  EXPECT_TRUE(controller->PossiblyDelete());
}

}  // namespace
}  // namespace vesk::fs
