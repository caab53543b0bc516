/*
 * Checks the pauses the backoff functions make, as a fake clock records them in place of real
 * sleeping. TakeBackoffs hands over the pauses gathered so far, so every row is judged by its own
 * pause alone.
 */
#include "location/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

TEST(Backoff, FollowsItsScheduleToTheCap) {
  const struct {
    void (*backoff)(int, bool);
    int tries;
    bool hard_mount;
    Duration pause;
  } cases[] = {
      {RadiBackoff, 7, true, 7s},
      {RadiBackoff, 95, true, 90s},
      {RadiBackoff, 95, false, 1s},
      {RadiBackoffDecreasing, 0, true, 15s},
      {RadiBackoffDecreasing, 1, true, 15s},
      {RadiBackoffDecreasing, 2, true, 5s},
      {RadiBackoffDecreasing, 12, true, 3s},
      {RadiBackoffDecreasing, 1, false, 1s},
      {GatewayBackoff, 0, true, 2s},
      {GatewayBackoff, 7, false, 128s},
      {GatewayBackoff, 64, true, 180s},
  };
  test::FakeClock clock;
  for (const auto& c : cases) {
    c.backoff(c.tries, c.hard_mount);
    // The address difference gives the row's index, since the table has no names.
    EXPECT_THAT(clock.TakeBackoffs(), ElementsAre(c.pause)) << "row " << &c - cases;
  }
}

TEST(Backoff, RandomPauseCoversItsRangeAndNoMore) {
  test::FakeClock clock;
  // If the three pauses are equally likely, 200 draws miss one with a chance of about 3 *
  // (2/3)^200.
  for (int i = 0; i < 200; ++i) RadiRandomMilliBackoff(100, 102);
  const std::vector<Duration> pauses = clock.TakeBackoffs();
  EXPECT_THAT(std::set(pauses.begin(), pauses.end()), ElementsAre(100ms, 101ms, 102ms));
}

}  // namespace
}  // namespace vesk::fs
