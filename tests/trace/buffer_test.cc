/*
 * Checks which trace records reach the log, when and in what order. Tests start the fixture's
 * tracer, trace some lines, then compare Logged(), what the log holds by then, with Dumped(),
 * which also brings out what was still buffered. Rotation tests plant an oversized log before
 * Start, so that a single error record sets off a rotation. The last test runs many threads across
 * several rotations and reads all the copies back.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/fake_clock.h"
#include "trace/trace.h"
#include "trace_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using testing::StartsWith;

using BufferTest = TraceFixture;

// 1,048,576 dots and a newline: one line of 1,048,577 bytes, just over 1 MiB.
const std::string kOverOneMegabyte = std::string(1 << 20, '.') + "\n";

// A file that cannot be read leaves the zeroed status, so the result is 0 and a comparison with
// 0600 fails.
mode_t PermissionsOf(const std::string& path) {
  struct stat status = {};
  stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

TEST_F(BufferTest, AWarningWaitsAndAnErrorForcesEverythingOutOnce) {
  Start();
  TRACE(Client, Warn, "warning");
  buffer().FlushOutput();
  EXPECT_THAT(Logged(), IsEmpty());
  TRACE(Client, Err, "error");
  EXPECT_THAT(Logged(), ElementsAre("warning", "error"));
  // Still two: the dump does not write again what the error already forced out.
  EXPECT_THAT(Dumped(), SizeIs(2));
}

// Fifteen records take 960 of the 1024 bytes. The sixteenth would bring them to exactly 1024, so
// the fifteen are written first and it stays behind in the buffer until the dump.
TEST_F(BufferTest, ARecordThatWouldJustFillTheBufferWritesItOutFirst) {
  Start(1024);
  for (int i = 0; i < 15; ++i) TRACE(Client, Info, "%d %d", i, i);  // 64 bytes each.
  EXPECT_THAT(Logged(), IsEmpty());
  TRACE(Client, Info, "%d %d", 15, 15);
  EXPECT_THAT(Logged(), SizeIs(15));
  EXPECT_THAT(Dumped(), SizeIs(16));
}

TEST_F(BufferTest, ChangesOfModeAndSizeNeitherLoseNorRepeatARecord) {
  Start(2048);
  EXPECT_EQ(buffer().Resize(1023), EINVAL);
  TRACE(Client, Info, "1");
  // Resizing to the current size succeeds and does nothing: no notice for 2048 appears at this
  // point in the expected output.
  EXPECT_EQ(buffer().Resize(2048), 0);
  EXPECT_EQ(buffer().Resize(4096), 0);
  TRACE(Client, Info, "2");
  EXPECT_EQ(buffer().Resize(1024), 0);
  TRACE(Client, Info, "3");
  tracer_.SetMode(GTraceMode::CONTINUOUS);
  TRACE(Client, Info, "4");
  EXPECT_EQ(buffer().Resize(2048), 0);
  TRACE(Client, Info, "5");
  tracer_.SetMode(GTraceMode::DEFAULT);
  TRACE(Client, Info, "6");

  const std::string resized = "****** Resizing trace buffer new size is ";
  // A resize notice comes before the records that were still buffered, hence 4096 before "1". In
  // continuous mode "4" had already been written, so the notice for 2048 follows it.
  EXPECT_THAT(Dumped(), ElementsAre(resized + "4096 bytes.", "1", resized + "1024 bytes.", "2", "3",
                                    "4", resized + "2048 bytes.", "5", "6"));
}

TEST_F(BufferTest, PrintShowsTheNewestFirstAndLeavesTheRecordsAsTheyAre) {
  Start();
  tracer_.SetHeader({.ip = 0x0a000001, .port = 2, .pid = 3, .program = "me"});
  TRACE(Client, Info, "%d %s", 1, "old");
  ASSERT_EQ(buffer().Resize(4096), 0);
  TRACE(Client, Info, "two");
  TRACE(Client, Info, "three");

  char text[1000];
  const int length = buffer().Print(text, sizeof(text));
  EXPECT_EQ(length, strlen(text));
  EXPECT_THAT(MessagesOf(text),
              ElementsAre(EndsWith(" Program: me on Host: NULL IP: 10.0.0.1, Port: 2, PID: 3"),
                          "three", "two", "1 old"));
  // Ten bytes too few: Print then returns the whole size given, and what it wrote is still a
  // terminated prefix of the full text.
  std::vector<char> small(length - 10);
  EXPECT_EQ(buffer().Print(small.data(), small.size()), small.size());
  EXPECT_THAT(text, StartsWith(small.data()));

  tracer_.Dump();
  EXPECT_EQ(LinesOf(ReadFile(log_)).back(), LinesOf(text)[1]);
}

TEST_F(BufferTest, ACallersStreamTakesOverAndStaysOpen) {
  const std::string path = dir_.Write("callers", "");
  const trace::OwnedStream stream(fopen(path.c_str(), "w"));
  Start();
  tracer_.SetFile(stream.get(), true);
  // The second call must not undo the first: the record still goes to the caller's stream, which
  // the test itself closes through OwnedStream.
  tracer_.SetFile(nullptr, false);
  TRACE(Client, Err, "redirected");
  EXPECT_THAT(MessagesOf(ReadFile(path)), ElementsAre("redirected"));
  EXPECT_EQ(PermissionsOf(path), 0600);
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(BufferTest, EachQueueWritesToItsOwnLog) {
  GTrace tracer(2);
  ASSERT_EQ(tracer.Initialize(1024, GTraceMode::DEFAULT, false, log_.c_str(), 5, 4, 1, 64), 0);
  const auto write = [&](const char* who) {
    tracer.Gtrace(FileId::Unknown, 1, Module::Client, TraceLevel::Err, 0, "%s", who);
  };
  // The queue id is set on a thread of its own, so that the main thread keeps none and its record
  // goes to the log ending in -0.
  std::thread([&] {
    GlobalDispatch::SetMyCpuQid(3, 1);
    write("dispatcher");
  }).join();
  write("plain thread");
  EXPECT_THAT(MessagesOf(ReadFile(log_ + "-3")), ElementsAre("dispatcher"));
  EXPECT_THAT(MessagesOf(ReadFile(log_ + "-0")), ElementsAre("plain thread"));
}

// A total is split evenly over the files, rounded down: 1024 over 5 gives 204, and 20480 over 10
// gives 2048. A total of 0 still yields 5 files with a limit of 1.
TEST(LogLimitsTest, SharesTheTotalOut) {
  EXPECT_THAT(trace::LogLimits::ForTotal(0), testing::FieldsAre(5, 1));
  EXPECT_THAT(trace::LogLimits::ForTotal(1024), testing::FieldsAre(5, 204));
  EXPECT_THAT(trace::LogLimits::ForTotal(20480), testing::FieldsAre(10, 2048));
}

TEST_F(BufferTest, RotationShiftsTheCopiesAndDropsTheOldest) {
  dir_.Write("trace.log", kOverOneMegabyte);
  for (const std::string n : {"1", "2", "3", "4"}) dir_.Write("trace.log." + n, "was " + n);
  Start(1024, 64, 0);
  tracer_.SetHeader({.program = "me"});
  TRACE(Client, Err, "fresh");

  EXPECT_THAT(Logged(), ElementsAre(HasSubstr(" Program: me on Host: "), "fresh"));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print the megabyte on failure.
  EXPECT_TRUE(ReadFile(log_ + ".1") == kOverOneMegabyte);
  // Each copy moved up by one, and "was 4" fell off the end.
  EXPECT_EQ(ReadFile(log_ + ".2") + ReadFile(log_ + ".3") + ReadFile(log_ + ".4"),
            "was 1was 2was 3");
  EXPECT_FALSE(std::filesystem::exists(log_ + ".5"));
}

TEST_F(BufferTest, LoggingGoesOnInTheSameFileWhenItCannotBeRenamed) {
  dir_.Write("trace.log", kOverOneMegabyte);
  // Makes every copy's name a directory with a file in it, which rename cannot replace, whatever
  // the user's rights.
  for (const std::string n : {"1", "2", "3", "4"}) dir_.Write("trace.log." + n + "/full", "");
  Start(1024, 64, 0);
  tracer_.SetHeader({});
  testing::internal::CaptureStderr();
  TRACE(Client, Err, "still here");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to rotate logfile"));
  EXPECT_THAT(Logged(), ElementsAre(SizeIs(1 << 20), "still here"));
}

TEST_F(BufferTest, LoggingFallsBackToStandardErrorWhenTheLogIsGone) {
  dir_.Write("trace.log", kOverOneMegabyte);
  Start(1024, 64, 0);
  // Done after Start, so that the tracer has its log open and only the rotation finds the
  // directory gone.
  std::filesystem::remove_all(dir_.path());
  testing::internal::CaptureStderr();
  TRACE(Client, Err, "still here");
  EXPECT_THAT(MessagesOf(testing::internal::GetCapturedStderr()),
              ElementsAre(HasSubstr("Failed to rotate logfile"),
                          HasSubstr("Failed to create log file"), "still here"));
}

TEST_F(BufferTest, EightThreadsLoseAndTearNoLineAcrossRotations) {
  constexpr int kThreads = 8;
  // 8 threads write 40,000 lines, which allows three checks, at 10,001, 20,002 and 30,003. The
  // four copies can therefore hold every rotation, and no line is dropped as the oldest.
  constexpr int kLines = 5000;  // With the size looked at every 10001, at most three rotations.
  const std::string padding(60, 'p');
  Start(2048, 64, 0);
  tracer_.SetHeader({.program = "me"});
  FakeClock clock;
  {
    // The threads join at the end of this block, so the dump below comes after the last record.
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int line = 0; line < kLines; ++line) {
          clock.ShiftWall(1ms);  // Only lines with a new time count towards a size check.
          TRACE(Client, Warn, "%d %d %s", thread, line, padding);
        }
      });
    }
  }
  tracer_.Dump();

  // Without a rotation the test would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(log_ + ".1"));
  std::vector<int> next(kThreads);
  bool first = true;
  // Oldest copy first, so that each thread's line numbers must count up across the files.
  for (const std::string& path : {log_ + ".4", log_ + ".3", log_ + ".2", log_ + ".1", log_}) {
    std::vector<std::string> lines = MessagesOf(ReadFile(path));
    if (lines.empty()) continue;
    EXPECT_EQ(PermissionsOf(path), 0600);
    // The oldest file was begun before SetHeader and starts with a record. Each later one starts
    // with a header, which is removed before the lines are parsed.
    if (!std::exchange(first, false)) {
      ASSERT_THAT(lines.front(), HasSubstr(" Program: me "));
      lines.erase(lines.begin());
    }
    for (const std::string& line : lines) {
      const int thread = std::stoi(line);
      // The next number expected of a thread goes up with each of its lines, so a lost, repeated,
      // reordered or torn line fails here.
      ASSERT_EQ(line,
                std::to_string(thread) + " " + std::to_string(next.at(thread)++) + " " + padding);
    }
  }
  // Catches lines missing from the end of a thread's run, which leave no gap for the loop to see.
  EXPECT_THAT(next, testing::Each(kLines));
}

}  // namespace
}  // namespace vesk::fs::test
