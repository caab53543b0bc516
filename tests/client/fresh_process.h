#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace vesk::fs::test {

// Runs `body` in a new process, for what happens only once in the life of one.
template <typename Body>
void InFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto runAndReport = [&] {
    body();
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      fprintf(stderr, "line %d: %s\n", part.line_number(), part.message());
    }
    return result.Failed() ? 1 : 0;
  };
  EXPECT_EXIT(_exit(runAndReport()), testing::ExitedWithCode(0), "");
}

}  // namespace vesk::fs::test
