// The table interface's log lines, as they come out of the trace output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "row_helpers.h"
#include "vesk_hb.h"

namespace vesk::fs::test {
namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

// Checks the text that hb_log_message, the level functions and hb_format_log_message write or
// return. Each logging test attaches a trace file before its body runs, makes its calls and then
// reads the file's text back. The formatting tests need no trace file, as they look only at the
// returned string: first where it is cut, then with eight threads formatting at once.
class HbLoggingTest : public testing::Test {
 protected:
  HbLoggingTest() { trace_.Attach(); }

  std::string Output() { return trace_.Text(); }

  TraceFile trace_;
};

TEST_F(HbLoggingTest, ALineCarriesTimeLevelProcessPlaceAndMessage) {
  // Three messages cover a known level, HBASE_LOG_LEVEL_INVALID and the number 9; the last two
  // both come out with five question marks for a level name.
  hb_log_message(HBASE_LOG_LEVEL_WARN, 42, "caller.c", "do_work", "the disk is slow");
  hb_log_message(HBASE_LOG_LEVEL_INVALID, 1, "a.c", "f", "level zero");
  hb_log_message(static_cast<HBaseLogLevel>(9), 2, "b.c", "g", "level nine");

  const std::string pid = std::to_string(getpid());
  const std::string output = Output();
  EXPECT_THAT(output, ContainsRegex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},"
                                    "[0-9]{3} WARN  " +
                                    pid + "@caller\\.c\\(do_work#42\\): the disk is slow\n"));
  EXPECT_THAT(output, HasSubstr(" ????? " + pid + "@a.c(f#1): level zero\n"));
  EXPECT_THAT(output, HasSubstr(" ????? " + pid + "@b.c(g#2): level nine\n"));
}

TEST_F(HbLoggingTest, TheLevelTakesOnlyKnownValuesAndFiltersNothing) {
  EXPECT_EQ(hb_log_get_level(), HBASE_LOG_LEVEL_INFO);
  // The value 7 is one past HBASE_LOG_LEVEL_TRACE, so the call keeps the level as it was and
  // reports the refusal in the trace.
  hb_log_set_level(static_cast<HBaseLogLevel>(7));
  EXPECT_EQ(hb_log_get_level(), HBASE_LOG_LEVEL_INFO);
  EXPECT_THAT(Output(), ContainsRegex(" ERROR [0-9]+@.*\\(hb_log_set_level#[0-9]+\\): "
                                      "Invalid log level: 7\n"));

  hb_log_set_level(HBASE_LOG_LEVEL_INVALID);
  EXPECT_EQ(hb_log_get_level(), HBASE_LOG_LEVEL_INVALID);
  hb_log_message(HBASE_LOG_LEVEL_DEBUG, 3, "c.c", "h", "still written");
  EXPECT_THAT(Output(), HasSubstr(" DEBUG "));
}

// The interface's own lines follow the level; a caller's own lines are written whatever it is.
TEST_F(HbLoggingTest, TheLevelQuietsTheInterfacesOwnLines) {
  static const char kUnclosed[] = "PrefixFilter('r'";
  hb_get_t get;
  ASSERT_EQ(hb_get_create(reinterpret_cast<const byte_t*>("r"), 1, &get), 0);
  const auto refused = [&] {
    // sizeof counts the closing zero byte too, so one is taken off: 17 becomes the 16 characters
    // of the filter text.
    return hb_get_set_filter(get, reinterpret_cast<const byte_t*>(kUnclosed), sizeof kUnclosed - 1);
  };

  hb_log_set_level(HBASE_LOG_LEVEL_FATAL);
  EXPECT_EQ(refused(), 22);
  hb_log_message(HBASE_LOG_LEVEL_DEBUG, 1, "c.c", "f", "the caller's own");
  // This has to be checked before the level is set to ERROR, because the next refusal does put
  // such lines in the trace.
  EXPECT_THAT(Output(), Not(HasSubstr("ERROR")));
  EXPECT_THAT(Output(), HasSubstr("the caller's own"));

  hb_log_set_level(HBASE_LOG_LEVEL_ERROR);
  EXPECT_EQ(refused(), 22);
  EXPECT_THAT(Output(), HasSubstr("ERROR LibHbaseApi"));
  EXPECT_THAT(Output(), HasSubstr("ERROR LibHdfsApi"));
  EXPECT_EQ(hb_get_destroy(get), 0);
}

TEST(HbFormatLogMessageTest, LongTextsAreCutWithACountOfWhatWasLeftOut) {
  const struct {
    size_t length;
    std::string marker;  // Empty: the text is kept whole.
  } cases[] = {
      {4095, ""},
      {4096, "...(00010)"},
      {5000, "...(00914)"},
      {104085, "...(99999)"},
      {200000, "...(99999)"},  // A count of six digits would overrun the buffer.
  };
  // A text of 4095 characters comes back whole. From 4096 on, 4085 characters and the
  // ten-character marker are left, 4095 again, and the last two cases show the number in the
  // marker stopping at 99999.
  for (const auto& [length, marker] : cases) {
    const std::string text(length, 'x');
    const std::string formatted = hb_format_log_message("%s", text.c_str());
    if (marker.empty()) {
      EXPECT_EQ(formatted, text);
    } else {
      EXPECT_EQ(formatted, std::string(4085, 'x') + marker) << length;
    }
  }
  EXPECT_STREQ(hb_format_log_message("%d-%s", 7, "seven"), "7-seven");
}

TEST(HbFormatLogMessageTest, ThreadsFormattingAtOnceEachGetTheirOwnText) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text(5000, static_cast<char>('a' + t));
      const std::string expected = std::string(4085, static_cast<char>('a' + t)) + "...(00914)";
      start.arrive_and_wait();
      for (int round = 0; round < 300; ++round) {
        const char* formatted = hb_format_log_message("%s", text.c_str());
        // Yielding between formatting and comparing lets other threads format meanwhile; if they
        // shared one buffer, it could now hold another thread's letter.
        std::this_thread::yield();
        if (formatted != expected) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(wrong, testing::Each(0));
}

}  // namespace
}  // namespace vesk::fs::test
