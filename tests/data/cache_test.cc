// A stream's cache and read-ahead.

#include <atomic>
#include <cerrno>
#include <future>

#include "data/blocks.h"
#include "data/read_ahead.h"
#include "data_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

class CacheTest : public DataTest {
 protected:
  // Builds the stream directly, so that a test can pass its callbacks and the cache gets the size
  // that fuseCacheSize chooses.
  Stream OpenForFuse(std::string_view path, const FuseCallbacks& callbacks = {}) {
    raSessions().SetLimit(100);
    auto stream = std::make_unique<InodePlus>(OpenInode(path), READ_WRITE_STREAM, callbacks);
    EXPECT_EQ(stream->createRACache(READ_WRITE_STREAM, stream->fuseCacheSize(2 * MiB)), 0);
    return stream;
  }

  // Of all the reads so far: the bytes asked for, and those of them in units of read-ahead.
  std::pair<uint64_t, uint64_t> BytesRequested(uint64_t chunkSize) {
    uint64_t all = 0, ahead = 0;
    for (const auto& [offset, count] : Reads()) {
      EXPECT_LE(offset + count, chunkSize);
      EXPECT_LE(count, 256u * KiB);
      all += count;
      // Read-ahead is recognised by its size alone: a read of exactly 256 KiB counts as a unit,
      // anything smaller as a read on demand.
      if (count == 256 * KiB) ahead += count;
    }
    return {all, ahead};
  }
};

TEST_F(CacheTest, ASequentialReadIsServedByUnitsThatStayWithinTheirChunk) {
  Start({.chunkSize = 8 * MiB});
  const std::string data = RandomBytes(32 * MiB);
  cluster().WriteFile("/f", data);
  const Stream file = Open("/f");
  for (size_t at = 0; at < data.size(); at += 64 * KiB) {
    ASSERT_TRUE(SameBytes(Read(*file, file->getPos(), 64 * KiB, Way::kRead),
                          std::string_view(data).substr(at, 64 * KiB)));
  }
  EXPECT_EQ(Read(*file, file->getPos(), 1, Way::kRead), "");

  // Of each chunk, the first 768 KiB and the last 256 KiB are read on demand.
  const auto [all, ahead] = BytesRequested(8 * MiB);
  // Each of the four chunks has 8 MiB less 1 MiB read on demand, which leaves 7 MiB, so 28 in
  // total.
  EXPECT_EQ(ahead, 28u * MiB);
  // The file has 32 MiB, so less than 1 MiB may be fetched twice.
  EXPECT_LT(all, 33u * MiB);
}

TEST_F(CacheTest, AnotherStreamSeesAnOverwriteAtOnceAndKeepsThePagesBelowIt) {
  Start();
  cluster().WriteFile("/f", std::string(64 * KiB, 'o'));
  const Stream reader = Open("/f");
  ASSERT_EQ(Read(*reader, 0, 64 * KiB, Way::kRead).size(), 64u * KiB);

  // The writing stream is a temporary and is gone at the end of this statement, before the reader
  // looks again.
  ASSERT_EQ(Write(*Open("/f", OUTPUT_STREAM), 16 * KiB, std::string(32 * KiB, 'n')), 0);
  cluster().ForgetRequests();
  EXPECT_EQ(Read(*reader, 16 * KiB - 2, 4, Way::kRead), "oonn");
  // The two bytes before 16 KiB come from a page still cached; just the one overwritten page that
  // is touched is fetched again.
  EXPECT_THAT(Reads(), ElementsAre(Range{16 * KiB, 8 * KiB}));
}

TEST_F(CacheTest, WhatAnotherClientWritesIsSeenAfterThreeSecondsOrOnRequest) {
  Start();
  cluster().WriteFile("/f", "one");
  const Stream file = Open("/f");
  EXPECT_EQ(Read(*file, 0, 3, Way::kRead), "one");
  // Written on the cluster's side, so this client is not told and goes on serving its page.
  cluster().WriteAt("/f", 0, "two");
  EXPECT_EQ(Read(*file, 0, 3, Way::kRead), "one");
  clock_.Advance(4s);
  EXPECT_EQ(Read(*file, 0, 3, Way::kRead), "two");

  cluster().WriteAt("/f", 0, "six");
  // The clock stands still here, so the new text can be due to nothing but this call.
  EXPECT_EQ(client().FlushAndInvalidateReadPages(file->primaryFid(), 0), 0);
  EXPECT_EQ(Read(*file, 0, 3, Way::kRead), "six");
}

TEST_F(CacheTest, ReadsLargerThanTheCacheOrWithAllPagesLentAreServedWhole) {
  Start({.chunkSize = 64 * KiB});
  const std::string data = RandomBytes(1 * MiB);
  cluster().WriteFile("/f", data);
  const Stream file = OpenForFuse("/f");
  constexpr int kPages = 17;
  EXPECT_TRUE(SameBytes(Read(*file, 100, 600 * KiB, Way::kReadvll), data.substr(100, 600 * KiB)));

  iovec iov[kPages];
  Page* pages[kPages];
  int count = 0;
  // The 17 pages stay lent until releasePages, so the reads in between must do without them,
  // whichever way they are made.
  ASSERT_EQ(file->readvll(0, kPages * BlockSize, iov, &count, pages), kPages * int{BlockSize});
  for (const Way way : kAllWays) {
    EXPECT_TRUE(SameBytes(Read(*file, 700'000, 20'000, way), data.substr(700'000, 20'000)));
  }
  EXPECT_EQ(file->releasePages(pages, count), 0);
}

TEST_F(CacheTest, AFillActsAsTheOpenerAndGivesTheThreadItsIdentityBack) {
  Start();
  cluster().WriteFile("/f", "text");
  const auto identity = [](uid_t uid) { return currentUserInfo{uid, {uid}}; };
  // Opened before any identity is set, so its fills go out with the client's own uid, whoever
  // reads.
  const Stream ofProcess = Open("/f");
  const ScopedIdentity opener(identity(1001));
  const Stream ofUser = Open("/f");

  const ScopedIdentity reader(identity(1002));
  EXPECT_EQ(Read(*ofUser, 0, 4, Way::kRead), "text");
  EXPECT_EQ(cluster().Last<ReadFileRequest>(FileReadProc).creds().uid(), 1001u);
  EXPECT_EQ(Read(*ofProcess, 0, 4, Way::kRead), "text");
  EXPECT_EQ(cluster().Last<ReadFileRequest>(FileReadProc).creds().uid(), client().clientUid());
  // The fills ran on this thread under other identities and had to put the reader's back.
  EXPECT_EQ(SaveThreadLocalUserInfo(), identity(1002));
}

TEST_F(CacheTest, AReaderWaitsForAUnitAndSoDoesTheClose) {
  Start();
  const std::string data = RandomBytes(1 * MiB);
  cluster().WriteFile("/f", data);
  // The callbacks capture nothing, so their counters have to be static.
  static std::atomic<uint64_t> locked, unlocked;
  const Stream file =
      OpenForFuse("/f", {[](uint64_t n) { locked += n; }, [](uint64_t n) { unlocked += n; }, 7});

  Fault gate = cluster().HoldNext(FileReadProc, 2);
  file->readAhead(256 * KiB, 800 * KiB, 256 * KiB);
  // Both units must be on their way before the reader and the close start, or there would be
  // nothing to wait for.
  gate.AwaitHits(2);
  auto reader = std::async([&] { return Read(*file, 300 * KiB, 10, Way::kReadll); });
  auto closer = std::async([&] { return file->closeFile(true); });
  // EBADF from flushBuffers shows that the close has begun. It cannot finish while the units are
  // held, so nothing may be unlocked yet.
  ASSERT_TRUE(WaitFor([&] { return file->flushBuffers() == EBADF; }));
  EXPECT_EQ(unlocked, 0u);
  gate.Release();

  EXPECT_EQ(closer.get(), 0);
  // Reader and close race: the reader gets its data if it was in time, otherwise EBADF.
  EXPECT_THAT(reader.get(), testing::AnyOf(data.substr(300 * KiB, 10), Failure(EBADF)));
  // The reader sent no request of its own, as its range lies in a unit already under way.
  EXPECT_EQ(Reads().size(), 2u);
  // Twice the 7 handed to the stream, and the same sum must be unlocked again.
  EXPECT_EQ(locked, 14u);
  EXPECT_EQ(unlocked, 14u);
  for (const Way way : kAllWays) EXPECT_EQ(Read(*file, 0, 1, way), Failure(EBADF));
}

TEST_F(CacheTest, FuseReadsAheadOfWholeWindowsAndBypassesTheCacheForRandomReads) {
  Start();
  const std::string data = RandomBytes(8 * MiB);
  cluster().WriteFile("/f", data);
  const Stream file = OpenForFuse("/f");
  constexpr int kPiece = 128 * KiB;
  // 64 pieces of 128 KiB are eight windows of 1 MiB. The first three are read on demand and
  // windows 4 to 8 ahead, which makes the 5 MiB below.
  for (int piece = 0; piece < 64; ++piece) {
    const int at = (piece ^ 1) * kPiece;  // Neighbours arrive in the wrong order.
    ASSERT_FALSE(file->updateReadAhead(at, kPiece));
    ASSERT_TRUE(SameBytes(Read(*file, at, kPiece, Way::kReadvll), data.substr(at, kPiece)));
  }
  // Two whole windows earn the trust, and the third reads the fourth ahead.
  EXPECT_EQ(BytesRequested(256 * MiB).second, 5u * MiB);

  std::string verdicts;
  // A verdict of 1 means that the read should bypass the cache; it takes several jumps between
  // windows to get there.
  for (const int window : {1, 3, 5, 2})
    verdicts += '0' + file->updateReadAhead(window * MiB + 9, 1);
  EXPECT_EQ(verdicts, "0001");
  EXPECT_TRUE(file->updateReadAhead(0, kPiece));
  for (int at = 1 * MiB; at < 3 * MiB; at += kPiece) {
    // Trust comes back with the piece that completes the second whole window, the last of the
    // sixteen.
    EXPECT_EQ(file->updateReadAhead(at, kPiece), at < 3 * MiB - kPiece) << at;
  }
}

TEST(ReadAheadTest, TheThreadCountHasADefaultAndALimit) {
  for (const auto& [asked, started] : {std::pair{0, 10}, {-1, 10}, {3, 3}, {100, 64}}) {
    RARunner& runner = *new RARunner;  // Its threads never end.
    runner.Start(asked);
    // A second Start changes nothing, so the first count stands.
    runner.Start(5);
    EXPECT_EQ(runner.numThreads(), started);
  }
}

TEST(ReadAheadTest, SessionsAreLimitedAndNeverOwed) {
  RASessions sessions;
  sessions.SetLimit(1);
  // Closing with no session open must not earn a credit, or the second canReadAhead below would
  // succeed despite the limit of 1.
  sessions.closeRASession();
  EXPECT_TRUE(sessions.canReadAhead());
  EXPECT_FALSE(sessions.canReadAhead());
  sessions.closeRASession();
  EXPECT_TRUE(sessions.canReadAhead());
}

}  // namespace
}  // namespace vesk::fs::test
