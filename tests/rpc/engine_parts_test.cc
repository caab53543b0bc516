// The engine's small classes, without a running transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/iov_cursor.h"
#include "rpc/call_timer.h"
#include "rpc/frame.h"
#include "rpc/outgoing_frame.h"
#include "rpc/program_table.h"
#include "rpc/rpc_program.h"
#include "rpc/subnet_list.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Reading stops at the first bad entry and keeps those before it: /33 is no prefix length, so
// 172.16/12 behind it admits nothing. The limit of 4 cuts off 5/8 in the same way. Missing octets
// are zero, so 10.1/16 covers 10.1.255.1.
TEST(SubnetListTest, AdmitsWhatTheValidEntriesCover) {
  const struct {
    const char* list;
    uint32_t ip;
    bool admitted;
  } cases[] = {
      {"10.1/16", 0x0a01ff01, true},
      {"10.1/16", 0x0a020001, false},
      {"10.1.2.3/32", 0x0a010203, true},
      {"10.1.2.3/32", 0x0a010202, false},
      {"10/8, 192.168/16", 0xc0a80101, true},
      {"10.0.0.0/8,192.168.0.0/33,172.16.0.0/12", 0xac100001, false},
      {"1/8,2/8,3/8,4/8,5/8", 0x04000001, true},
      {"1/8,2/8,3/8,4/8,5/8", 0x05000001, false},
      // No valid first entry, so no restriction.
      {"", 0x01020304, true},
      {"10.1.0.0,11/8", 0x01020304, true},
      {"10/0", 0x01020304, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpInGivenSubnets(c.ip, ExtractSubnets(c.list, 4)), c.admitted) << c.list;
  }
}

// Ticks stand for 100 ms, and an area falls due one tick after its whole ticks: 250 ms gives 2 + 1
// = 3, and 300,000 ms gives 3001.
TEST(CallTimerTest, EachWorkAreaFallsDueAtItsOwnTick) {
  CallTimer timer;
  // The first two share a slot, the longer in front.
  const uint64_t timeouts[] = {300'000, 0, 250, 700'000, 250};
  // Created at full size, because the timer keeps pointers to the elements and growth would move
  // them.
  std::vector<RpcWorkArea> areas(std::size(timeouts));
  for (size_t i = 0; i < areas.size(); ++i) {
    areas[i].timeoutMillis_ = timeouts[i];
    timer.RememberWA(&areas[i]);
  }

  std::map<uint64_t, uint64_t> timeoutByTick;
  while (timer.era() < 8000) {
    timer.Tick();
    while (RpcWorkArea* wa = timer.TakeExpired()) {
      // The insertion fails if a tick yields two areas. The two of 250 ms are both due at tick 3,
      // so taking the first must be able to remove the second from those still waiting.
      EXPECT_TRUE(timeoutByTick.emplace(timer.era(), wa->timeoutMillis_).second);
      if (wa == &areas[2]) timer.ForgetWA(&areas[4]);  // Due too, but completed by the first.
    }
  }
  EXPECT_THAT(timeoutByTick,
              ElementsAre(Pair(1, 0), Pair(3, 250), Pair(3001, 300'000), Pair(7001, 700'000)));
}

// What the frame has left, taken in writes of at most `step` bytes and `limit` in all.
std::string Write(OutgoingFrame& frame, size_t step, size_t limit = SIZE_MAX) {
  std::string written;
  // The limit is looked at before each write, so the last write may pass it by less than a step.
  while (!frame.AllWritten() && written.size() < limit) {
    const OutgoingFrame::IovecGroup group = frame.CurrentGroup();
    EXPECT_EQ(TotalLength(group.vecs), group.groupLen);
    EXPECT_LE(group.vecs.size(), OutgoingFrame::kMaxGroupVecs);
    std::string bytes;
    for (const iovec& vec : group.vecs) bytes += AsStringView(BytesOf(vec));
    written += bytes.substr(0, step);
    // A group can be shorter than the step, and the frame must not advance beyond it.
    frame.Advance(std::min(step, bytes.size()));
  }
  return written;
}

TEST(OutgoingFrameTest, ResumesAtTheExactByteAndRewindsFromAnywhere) {
  std::string data = RandomBytes(40'000);
  OutgoingFrame frame;
  std::ranges::fill(frame.Start(600), 'h');
  // 2000 buffers of 3 bytes cover the first 6000 bytes, an empty one follows, and the other 34,000
  // bytes are offered for splicing.
  for (size_t i = 0; i < 2000; ++i) frame.Append({&data[i * 3], 3});
  frame.Append({nullptr, 0});
  frame.AppendForSplice({&data[6000], data.size() - 6000});
  const std::string whole = std::string(600, 'h') + data;
  EXPECT_EQ(frame.size(), whole.size());

  for (const size_t step : {100, 4096, 1 << 20}) {
    // Leaves the frame partly written, so that the first Rewind starts from the middle and the
    // second from the end.
    Write(frame, step, /*limit=*/9001);
    frame.Rewind();
    EXPECT_TRUE(Write(frame, step) == whole) << step;
    frame.Rewind();
  }
}

TEST(OutgoingFrameTest, OnlyWholePagesAreSpliced) {
  // Aligned, so that offsets into the array show where pages begin. The sums below take a page to
  // be 4096 bytes.
  alignas(kSplicePageSize) static uint8_t pages[8 * kSplicePageSize];
  OutgoingFrame frame;
  frame.Start(30);
  // Covers bytes 2048 to 7048, and the page that starts at 4096 would need to reach 8192.
  frame.AppendForSplice({pages + 2048, 5000});  // No whole page.
  // The first 2048 bytes join the ordinary group, and the page behind them is spliced.
  frame.AppendForSplice({pages + 2048, 2048 + 4096});
  // Two whole pages, which extend the spliced group to 12,288 bytes, and 5 bytes that need a group
  // of their own.
  frame.AppendForSplice({pages, 8192 + 5});

  std::vector<std::pair<size_t, bool>> groups;
  while (!frame.AllWritten()) {
    groups.emplace_back(frame.CurrentGroup().groupLen, frame.CurrentGroup().canSplice);
    frame.Advance(groups.back().first);
  }
  EXPECT_THAT(groups,
              ElementsAre(Pair(30 + 5000 + 2048, false), Pair(4096 + 8192, true), Pair(5, false)));
}

TEST(ProgramTableTest, NewestProgramOfAnIdWins) {
  RpcProgram older(3), neighbour(14), newer(3), reserved(ReservedProgramId);
  ProgramTable table;
  // `neighbour` goes in twice, which is no error. `newer` comes after `older` and takes over id 3.
  for (RpcProgram* program : {&older, &neighbour, &newer, &neighbour}) {
    EXPECT_TRUE(table.Export(program, 1));
  }
  EXPECT_FALSE(table.Export(&reserved, 1));
  EXPECT_EQ(table.Lookup(3), &newer);
  EXPECT_EQ(table.Lookup(14), &neighbour);
  EXPECT_EQ(table.Lookup(25), nullptr);
  EXPECT_EQ(table.Lookup(ReservedProgramId), nullptr);
}

}  // namespace
}  // namespace vesk::fs::test
