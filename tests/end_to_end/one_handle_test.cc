// Several threads on one file handle: what each call gets, and what the file holds after.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "end_to_end/hdfs_fixture.h"

namespace vesk::fs::test {
namespace {

using OneHandleTest = HdfsTest;

constexpr int kThreads = 3;
constexpr tSize kWriteBytes = 64 << 10;

// The bytes of write `number` of thread `thread`: words that name both, and their place in it.
std::string WriteOf(int thread, int number) {
  std::string bytes(kWriteBytes, '\0');
  for (tSize at = 0; at < kWriteBytes; at += 8) {
    const uint64_t word = (uint64_t(thread) << 56) | (uint64_t(number) << 24) | uint64_t(at);
    std::memcpy(&bytes[at], &word, 8);
  }
  return bytes;
}

TEST_F(OneHandleTest, WritesAtThePositionEachGetBytesOfTheirOwn) {
  constexpr int kWritesEach = 200;
  hdfsFile file = Open("/f", O_WRONLY);
  ASSERT_NE(file, nullptr);
  std::atomic<int64_t> acknowledged = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kWritesEach; ++n) {
          const std::string bytes = WriteOf(t, n);
          const tSize written = hdfsWrite(fs(), file, bytes.data(), kWriteBytes);
          ASSERT_EQ(written, kWriteBytes);
          acknowledged += written;
        }
      });
    }
  }
  EXPECT_EQ(hdfsTell(fs(), file), acknowledged);
  ASSERT_EQ(hdfsCloseFile(fs(), file), 0);

  // Every write whole, in a place of its own; each thread's in the order it made them.
  const std::string data = cluster_.ReadFile("/f");
  ASSERT_EQ(data.size(), uint64_t(acknowledged));
  std::set<std::pair<int, int>> seen;
  std::vector<int> last(kThreads, -1);
  for (size_t at = 0; at < data.size(); at += kWriteBytes) {
    uint64_t word = 0;
    std::memcpy(&word, &data[at], 8);
    const int thread = int(word >> 56);
    const int number = int((word >> 24) & 0xFFFFFFFF);
    ASSERT_LT(thread, kThreads) << "at " << at;
    ASSERT_TRUE(data.compare(at, kWriteBytes, WriteOf(thread, number)) == 0) << "at " << at;
    EXPECT_TRUE(seen.emplace(thread, number).second) << "at " << at;
    EXPECT_GT(number, last[thread]) << "at " << at;
    last[thread] = number;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kWritesEach);
}

// A file of words that each hold their own offset, so that any read that starts on a word says
// where it read from.
std::string SelfLocatingBytes(size_t size) {
  std::string bytes(size, '\0');
  for (uint64_t at = 0; at < size; at += 8) std::memcpy(&bytes[at], &at, 8);
  return bytes;
}

TEST_F(OneHandleTest, ReadsAtThePositionCoverTheFileOnceAndPreadsStandApart) {
  constexpr size_t kSize = 3'000'000;
  constexpr tSize kReadBytes = 3 * 8192 + 8;
  const std::string data = SelfLocatingBytes(kSize);
  cluster_.WriteFile("/f", data);
  hdfsFile file = Open("/f", O_RDONLY);
  ASSERT_NE(file, nullptr);

  // Reads from `from` to the end, and the ranges that each read returned.
  const auto readAll = [&](int64_t from) {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::vector<int64_t> tells;
    std::atomic<bool> done = false;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          std::string buffer(kReadBytes, '\0');
          for (tSize n; (n = hdfsRead(fs(), file, buffer.data(), kReadBytes)) > 0;) {
            uint64_t start = 0;
            std::memcpy(&start, buffer.data(), 8);
            ASSERT_TRUE(buffer.compare(0, n, data, start, n) == 0) << "at " << start;
            const std::scoped_lock lock(mutex);
            ranges.emplace_back(start, start + n);
          }
        });
      }
      // Positional reads, which neither move the position nor follow it.
      threads.emplace_back([&] {
        std::string buffer(kReadBytes, '\0');
        for (int64_t at = kSize - kReadBytes; !done;
             at = (at + 7 * 8192 + 1) % (kSize - kReadBytes)) {
          ASSERT_EQ(hdfsPread(fs(), file, at, buffer.data(), kReadBytes), kReadBytes);
          ASSERT_TRUE(buffer.compare(0, kReadBytes, data, at, kReadBytes) == 0) << "at " << at;
        }
      });
      // The position moves in one step, so it is only ever where some read ended.
      threads.emplace_back([&] {
        while (!done) tells.push_back(hdfsTell(fs(), file));
      });
      threads.front().join();
      threads[1].join();
      threads[2].join();
      done = true;
    }
    std::ranges::sort(ranges);
    std::set<int64_t> ends{from};
    for (const auto& range : ranges) ends.insert(range.second);
    for (const int64_t tell : tells) EXPECT_TRUE(ends.contains(tell)) << "told " << tell;
    return ranges;
  };

  const auto tiles = [](const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t from) {
    int64_t end = from;
    for (const auto& [start, stop] : ranges) {
      if (start != end) return false;
      end = stop;
    }
    return end == int64_t{kSize};
  };

  const auto all = readAll(0);
  EXPECT_TRUE(tiles(all, 0)) << all.size() << " reads";
  EXPECT_EQ(hdfsTell(fs(), file), int64_t{kSize});

  constexpr int64_t kMiddle = 1'000'008;
  ASSERT_EQ(hdfsSeek(fs(), file, kMiddle), 0);
  EXPECT_EQ(hdfsTell(fs(), file), kMiddle);
  const auto rest = readAll(kMiddle);
  EXPECT_TRUE(tiles(rest, kMiddle)) << rest.size() << " reads";
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
}

}  // namespace
}  // namespace vesk::fs::test
