#include <gmock/gmock.h>

#include "base/thread.h"
#include "trace/printable.h"
#include "trace/trace.h"
#include "trace_fixture.h"
#include "vesk_fuse.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

using StatementTest = TraceFixture;

const std::string kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{4}";

// Whether a statement with this format and these argument types compiles.
template <const char* format, typename... Args>
constexpr bool kCompiles = requires {
  typename std::bool_constant<trace::CheckedFormat<Args...>(format).signature.valid>;
};
constexpr char kStringAndNumber[] = "%s %lld";
constexpr char kWritesMemory[] = "%n";
static_assert(kCompiles<kStringAndNumber, std::string, char>);
static_assert(!kCompiles<kStringAndNumber, int, int>);
static_assert(!kCompiles<kStringAndNumber, std::string, std::string>);
static_assert(!kCompiles<kStringAndNumber, std::string>);
static_assert(!kCompiles<kWritesMemory, int*>);

TEST_F(StatementTest, EvaluatesNothingUnlessTheLevelIsOn) {
  int evaluated = 0;
  TRACE(Client, Fatal, "no tracer yet %d", ++evaluated);
  Start();
  TRACE(Client, Debug, "too fine %d", ++evaluated);
  TRACE(Inode, Warn, "another module %d", ++evaluated);
  TRACE_AT(static_cast<Module>(200), TraceLevel::Err, "no such module %d", ++evaluated);
  TRACE(Client, Info, "kept %d", ++evaluated);
  EXPECT_THAT(Dumped(), ElementsAre("kept 1"));
}

TEST_F(StatementTest, PrintsArgumentsOfAnyTypeInAnyOrder) {
  Start();
  const char* null = nullptr;
  const char unterminated[2] = {'a', 'b'};
  const std::string_view view = std::string_view("view and more").substr(0, 4);
  const std::atomic<int> counter = 5;
  TRACE(Client, Info, "100%% as it is");
  TRACE(Client, Info, "%lld %llu %llx %d%%", -1, uint8_t{200}, UINT64_MAX, counter);
  TRACE(Client, Info, "%d %x %u %d", -2, -1, uint64_t{1} << 40, Module::Client);
  TRACE(Client, Info, "%08x|%-4d|%c|%o|%p", 0xabc, true, 'z', 0644, reinterpret_cast<char*>(16));
  TRACE(Client, Info, "%d %d then %s", 1, 2, std::string("text"));
  TRACE(Client, Info, "%d %s %d [%s] %s %.2s %s", 1, view, 2, std::string_view(), null, "xyz",
        unterminated);
  TRACE(Client, Info, "%s|", std::string(100, 'x'));
  EXPECT_THAT(Dumped(),
              ElementsAre("100%% as it is", "-1 200 ffffffffffffffff 5%",
                          "-2 ffffffff 1099511627776 43", "00000abc|1   |z|644|0x10",
                          "1 2 then text", "1 view 2 [] (nil) xy ab", std::string(63, 'x') + "|"));
}

// A caller's text, a user's name say, cannot end the line and forge the next: its control
// characters show as escapes, in a record of any layout and in a text made beforehand.
TEST_F(StatementTest, AStringsControlCharactersShowAsEscapes) {
  Start();
  const std::string forged = "nobody\nERROR forged\r\x1b\x7f\tend";
  TRACE(Client, Info, "user %s", forged);
  TRACE(Client, Info, "%d user %s", 1, forged);
  TRACE(Client, Info, "%s %d %s", forged, 2, "x");
  TRACE(Client, Info, "[%12s]", "a\nb");
  TRACE_ALWAYS(Client, Debug, "always %d", 3);
  TRACE_TEXT(Client, Info, "made\nwhole");
  const std::string shown = "nobody\\nERROR forged\\r\\x1b\\x7f\tend";
  EXPECT_THAT(Dumped(), ElementsAre("user " + shown, "1 user " + shown, shown + " 2 x",
                                    "[        a\\nb]", "always 3", "made\\nwhole"));
}

TEST_F(StatementTest, AMadeTextKeepsFourSlotsAndGoesToStandardErrorBeforeATracer) {
  testing::internal::CaptureStderr();
  TRACE_TEXT(Client, Info, "before the tracer");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before the tracer\n");
  Start();
  TRACE_TEXT(Client, Debug, "too fine");
  TRACE_TEXT(Client, Info, "100% " + std::string(300, 'x'));
  EXPECT_THAT(Dumped(), ElementsAre("100% " + std::string(247, 'x')));
}

TEST_F(StatementTest, LeavesErrnoAloneWhenTheLogIsFull) {
  ASSERT_EQ(InitGT(nullptr, "/dev/full"), 0);
  errno = EDOM;
  TRACE(Client, Err, "cannot be written");
  EXPECT_EQ(errno, EDOM);
}

TEST_F(StatementTest, EachModeHasItsLineForm) {
  Start();
  const FileId file = FindFileId("../../src/trace/tracer.cc");
  constexpr uint64_t kPeer = uint64_t{1} << 62 | uint64_t{5660} << 32 | 0x0a010203;
  tracer_.Gtrace(file, 7, Module::Client, TraceLevel::Warn, 42, "client");
  tracer_.Gtrace(file, 8, Module::Global, TraceLevel::Info, kPeer, "peer");
  tracer_.Gtrace(file, 9, Module::MQ, TraceLevel::Fatal, 42, "no identity");
  tracer_.Gtrace(file, 10, Module::NFSD, TraceLevel::Info, 0x0a010203'000000ff, "nfs");
  tracer_.SetMode(GTraceMode::CONTINUOUS_SHORT);
  tracer_.Gtrace(file, 11, Module::Client, TraceLevel::Info, 42, "short");
  tracer_.Gtrace("raw %d");
  tracer_.SetHeader({.custmsg = "custom"});
  TRACE(Client, Err, "mine");

  const std::string at = " src/trace/tracer.cc:";
  EXPECT_THAT(LinesOf(ReadFile(log_)),
              ElementsAre(MatchesRegex(kTime + " WARN Client" + at + "7 Thread: 42 client"),
                          MatchesRegex(kTime + " INFO Global" + at + "8 10.1.2.3:5660 peer"),
                          MatchesRegex(kTime + " FATAL MessageQueue" + at + "9 no identity"),
                          MatchesRegex(kTime + " INFO NFSD" + at + R"(10 10.1.2.3\[0xff\] nfs)"),
                          MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}" + at + "11 short"), "raw %d",
                          MatchesRegex(kTime + " ERROR custom unknown:[0-9]+ Thread: " +
                                       std::to_string(GetMyThreadId()) + " mine")));
}

TEST(SourceFilesTest, AFileIsFoundByAnyPathToIt) {
  EXPECT_STREQ(FileIdInfo(FindFileId("/home/src/checkout/src/base/clock.h")), "src/base/clock.h");
  EXPECT_STREQ(FileIdInfo(FindFileId("src/base/clock.cc")), "src/base/clock.cc");
  EXPECT_EQ(FindFileId("tests/base/clock.cc"), FileId::Unknown);
}

class FuseLoggingTest : public TraceFixture, public testing::WithParamInterface<size_t> {};

TEST_P(FuseLoggingTest, AMessageIsKeptUnbrokenForFourSlots) {
  const size_t slotSize = GetParam();
  Start(1024, slotSize);
  std::string text;
  while (text.size() < 2000) text += std::to_string(text.size()) + ",";
  std::vector<std::string> expected;
  for (const size_t length : {size_t{0}, slotSize - 1, slotSize, size_t{300}, text.size()}) {
    fuseLogging(9, 12, 1, "%s", text.substr(0, length).c_str());
    expected.push_back(text.substr(0, std::min(length, 4 * (slotSize - 1))));
  }
  fuseLogging(2, 13, 2, "too fine");
  EXPECT_EQ(Dumped(), expected);
  EXPECT_THAT(ReadFile(log_),
              testing::HasSubstr(" ERROR FuseOps fs/client/fuse/cc/fuse_ops_ll.cc:12 Thread: "));
}

INSTANTIATE_TEST_SUITE_P(SlotSizes, FuseLoggingTest, testing::Values(64, 128));

TEST_F(StatementTest, FuseLoggingGoesToStandardErrorBeforeThereIsATracer) {
  testing::internal::CaptureStderr();
  fuseLogging(3, 99, 4, "early %d", 1);
  EXPECT_THAT(
      testing::internal::GetCapturedStderr(),
      MatchesRegex(kTime + " DEBUG FuseMonitor fs/client/fuse/cc/fusemonitor.cc:99 early 1\n"));
}

TEST(PrintableTest, EscapesBytesAndNeverSplitsAnEscape) {
  const struct {
    std::string_view bytes;
    size_t room;
    const char* expected;
  } cases[] = {
      {"a\\b\x01", 16, R"(a\x5cb\x01)"},
      {"\xff", 5, R"(\xff)"},
      {"a\xffz", 5, "a"},
      {"abcdef", 4, "abc"},
      {"", 16, "(nil)"},
      {"", 3, "(n"},
  };
  for (const auto& [bytes, room, expected] : cases) {
    std::vector<char> out(room, '?');
    EXPECT_STREQ(DumpPrintableString(bytes, out.data(), room), expected);
  }
}

}  // namespace
}  // namespace vesk::fs::test
