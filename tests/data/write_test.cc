// What the write buffers send, when, in which order, and what they make of failures.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "client/settings.h"
#include "client/shmem.h"
#include "data/file_io.h"
#include "data/inode_buffers.h"
#include "data_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Drives the client's write path against a simulated cluster, and judges it by the requests that
// arrive, the bytes the cluster then holds and the codes the calls return. Most tests start a
// client, write through a stream and then flush, close or move the test clock to make the buffers
// go out. Where order matters, a fault holds a request at the cluster until the test releases it,
// so that the state in between can be looked at. The helpers here turn the recorded requests into
// short strings and script what the replies say.
class WriteTest : public DataTest {
 protected:
  // One letter for each block that has been sent, by offset: compressed, plain, or failed to
  // shrink.
  std::string BlocksSent() {
    // Sorted by offset because the requests of one flush may arrive in any order, while the
    // letters are to follow the file.
    auto requests = cluster().Messages<WriteFileRequest>(FileWriteProc);
    std::ranges::sort(requests, {}, &WriteFileRequest::offset);
    std::string letters;
    for (const WriteFileRequest& request : requests) {
      for (const auto& block : request.blockinfo()) {
        letters += block.iscompressed() ? 'c' : block.compressfailed() ? 'f' : 'p';
      }
    }
    // Forgetting them makes the next call report only what is sent after this one.
    cluster().ForgetRequests();
    return letters;
  }

  // With false, a write past the first 64 KiB makes the client set the file's time by a Setattr of
  // its own, which the tests count; with true it sends none. It holds for all later replies, until
  // ClearFaults.
  void MakeRepliesSayLastFilelet(bool last) {
    WriteFileResponse changes;
    changes.set_islastfilelet(last);
    cluster().AmendNextReply(FileWriteProc, changes, kAlways);
  }
};

// Ranges are relative to the chunk. The first 64 KiB go to the primary fid and the rest of chunk 0
// to another, which gives {0, 65536} and {65536, 65536}. Chunk 1 starts at 131072, so 140000 -
// 131072 = 8928 bytes remain, and the "x" behind the one-byte gap lies at 140001 - 131072 = 8929.
TEST_F(WriteTest, ConsecutiveWritesGatherAndAreCutAtFidsAndGaps) {
  Start({.chunkSize = 128 * KiB});
  const Stream file = Create("/f");
  const std::string data = RandomBytes(140'000);
  for (size_t at = 0; at < data.size(); at += 1000) {
    // With false as its first argument the write goes to the stream's own position and moves it;
    // the offset 0 is not used.
    ASSERT_EQ(file->write(false, &data[at], 0, 1000), 1000);
  }
  ASSERT_EQ(Write(*file, 140'001, "x"), 0);
  // The positional write of "x" has left the stream's position alone, while the buffered end is
  // one past that byte.
  EXPECT_EQ(file->getPos(), 140'000u);
  EXPECT_EQ(file->inode()->writes<InodeBuffers>().MaxBufPosition(), 140'002u);
  ASSERT_EQ(file->closeFile(true), 0);

  EXPECT_THAT(Writes(), UnorderedElementsAre(Range{0, 65536}, Range{65536, 65536}, Range{0, 8928},
                                             Range{8929, 1}));
  // The byte skipped at 140000 reads as zero.
  EXPECT_TRUE(SameBytes(cluster().ReadFile("/f"), data + '\0' + "x"));
}

// Blocks are 8 KiB, clusters 64 KiB. In the first case the write starts 48 KiB into chunk 1, so
// two blocks still lie in that chunk's first cluster and stay plain, and the two from 64 KiB on
// shrink. In the third, 10 bytes before a block boundary and 8182 after the last one make partial
// blocks, plain on either side of two whole ones. In the last, random bytes spoil the cluster that
// ends at 192 KiB, so all three of its blocks are marked failed, and the two beyond shrink.
TEST_F(WriteTest, OnlyWholeUnstagedBlocksBeyondTheFirstClusterAreCompressed) {
  Start({.chunkSize = 1 * MiB, .compressor = FCT_LZ4});
  const Stream file = Create("/f");
  const std::string text = RandomText(128 * KiB);
  const struct {
    int offset;
    std::string data;
    std::string blocks;
  } cases[] = {
      {1 * MiB + 48 * KiB, text.substr(0, 32 * KiB), "ppcc"},
      {128 * KiB, text.substr(0, 8 * KiB), "p"},
      {128 * KiB - 10, text.substr(0, 24 * KiB), "pccp"},
      {168 * KiB, text.substr(0, 16 * KiB) + RandomBytes(8 * KiB) + text.substr(0, 16 * KiB),
       "fffcc"},
  };
  for (const auto& [offset, data, blocks] : cases) {
    ASSERT_EQ(Write(*file, offset, data), 0);
    // Flushing after each case keeps its blocks from gathering with those of the next.
    ASSERT_EQ(file->flushBuffers(), 0);
    EXPECT_EQ(BlocksSent(), blocks) << "at " << offset;
    EXPECT_TRUE(SameBytes(cluster().ReadFile("/f").substr(offset, data.size()), data));
  }

  const iovec iov{const_cast<char*>(text.data()), 16 * KiB};
  // The text would shrink, yet both blocks go out marked as failed because the caller says so.
  // Nothing is flushed before the check, so the request must have been sent when WriteBuffered
  // returns.
  const WriteOptions knownNotToShrink{{.useInCompressType = true, .markCompressFailed = true},
                                      true};
  ASSERT_EQ(client().WriteBuffered(*file->inode(), 64 * KiB, 16 * KiB, {&iov, 1}, knownNotToShrink),
            16 * KiB);
  EXPECT_EQ(BlocksSent(), "ff");
}

TEST_F(WriteTest, VectorsMayBeCutAnyhow) {
  Start();
  const Stream file = Create("/f");
  file->setFlushInline(true);
  std::string data = RandomBytes(300 * 1000);
  std::vector<iovec> iov;
  for (size_t at = 0; at < data.size(); at += 30'000) {
    // Each round adds 30,000 bytes as 7, none and 29,993, so that vector borders fall at odd
    // places and an empty vector with a null base must be skipped.
    iov.insert(iov.end(), {{&data[at], 7}, {nullptr, 0}, {&data[at + 7], 29'993}});
  }
  // One byte more than the 300,000 that the vectors hold is refused; 299,000 is fine and ends
  // inside the last vector.
  EXPECT_EQ(file->writev(true, iov, 5, 300'001), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(file->writev(true, iov, 5, 299'000), 299'000);
  EXPECT_TRUE(SameBytes(cluster().ReadFile("/f").substr(5), data.substr(0, 299'000)));
}

TEST_F(WriteTest, ABufferIsHeldBackOnlyWhileAnOlderOneOverlapsIt) {
  Start();
  const Stream file = Create("/f");
  // The first write request stays at the cluster until Release, so "first" counts as being sent
  // during all that follows.
  Fault gate = cluster().HoldNext(FileWriteProc);
  ASSERT_EQ(Write(*file, 0, "first"), 0);
  ASSERT_EQ(client().FlushBuffersNoWait(*file->inode()), 0);
  gate.AwaitHits();

  // Covers bytes 4 to 9 and so shares byte 4 with "first", which is still under way; sent now, it
  // could be overtaken.
  ASSERT_EQ(Write(*file, 4, "second"), 0);
  ASSERT_EQ(Write(*file, 9, "third"), 0);  // Overlaps only the one that is held back.
  ASSERT_EQ(Write(*file, 20'000, "apart"), 0);
  // The read returns while the first request still hangs, and by then "apart" has been sent, since
  // nothing older overlaps it.
  EXPECT_EQ(Read(*file, 20'000, 5, Way::kReadll), "apart");
  EXPECT_THAT(Writes(), ElementsAre(Range{0, 5}, Range{20'000, 5}));

  const Stream inlined = Open("/f", OUTPUT_STREAM);
  inlined->setFlushInline(true);
  // Shares byte 13 with "third" and therefore has to wait for the whole chain. It runs on a thread
  // of its own because this one must still open the gate.
  auto fourth = std::async([&] { return Write(*inlined, 13, "fourth"); });
  gate.Release();
  EXPECT_EQ(fourth.get(), 0);
  // Each later write wins the one byte it shares: "firs", "secon", "thir", "fourth", 19 bytes.
  EXPECT_EQ(cluster().ReadFile("/f").substr(0, 19), "firsseconthirfourth");
}

TEST_F(WriteTest, AWriterWaitsWhileTooManyBuffersArePending) {
  Start();
  const auto few = Override(Settings().NumWBufToWaitBehind, 2);
  const Stream file = Create("/f");
  Fault gate = cluster().HoldNext(FileWriteProc, kAlways);
  std::atomic<int> written = 0;
  auto writer = std::async([&] {
    // Positions 0, 2, 4 and so on leave a gap of one byte, so no write can join the buffer before
    // it and each makes a buffer of its own.
    for (; written < 10; ++written) EXPECT_EQ(Write(*file, 2 * written, "x"), 0);
  });
  gate.AwaitHits(2);
  // Two writes have returned and the third is stuck in its call, as both buffers allowed are
  // pending.
  EXPECT_EQ(written, 2);
  gate.Release();
  writer.get();
  EXPECT_EQ(file->closeFile(true), 0);
}

TEST_F(WriteTest, AFailureReleasesAllWhoWaitAndKeepsHeldBackBuffersFromBeingSent) {
  Start();
  const auto few = Override(Settings().NumWBufToWaitBehind, 2);
  const Stream file = Create("/f");
  Fault gate = cluster().HoldNext(FileWriteProc);
  ASSERT_EQ(Write(*file, 0, "first"), 0);
  // Overlaps the buffer before it, so that "first" is sent and this one is held back behind it.
  ASSERT_EQ(Write(*file, 0, "second"), 0);
  gate.AwaitHits();
  auto throttled = std::async([&] { return Write(*file, 1, "the third"); });
  // The buffered end is 1 + 9 = 10 once the third write has placed its bytes; its caller still
  // waits for the number of pending buffers to fall.
  ASSERT_TRUE(
      WaitFor([&] { return file->inode()->writes<InodeBuffers>().MaxBufPosition() == 10u; }));
  auto flush = std::async([&] { return file->flushBuffers(); });

  // With its file gone, the held request fails when it is released, and that one failure has to
  // wake the throttled writer and the flush.
  cluster().Remove("/f");
  gate.Release();
  EXPECT_EQ(throttled.get(), ESTALE);
  EXPECT_EQ(flush.get(), ESTALE);
  EXPECT_EQ(file->closeFile(true), ESTALE);
  // Each, not a count, because the failed request may be tried again. Neither "second" at {0, 6}
  // nor the third write at {1, 9} may show up.
  EXPECT_THAT(Writes(), testing::Each(Range{0, 5}));
  // Buffers that were never sent must give their shared pages back too.
  EXPECT_EQ(shmem().GetNumAvailPages(), shmem().TotalPages());
}

TEST_F(WriteTest, ARequestCarriesItsWriterAndCheckWordsByLane) {
  Start({.remote = true});
  const Stream file = Create("/f");
  {
    // The identity ends before the close that sends the data, so the buffer has to remember who
    // wrote it.
    const ScopedIdentity writer(1001, std::vector<gid_t>{1002});
    ASSERT_EQ(Write(*file, 72 * KiB - 3, "abcabc"), 0);
  }
  ASSERT_EQ(file->closeFile(true), 0);

  const auto request = cluster().Last<WriteFileRequest>(FileWriteProc);
  EXPECT_EQ(request.creds().uid(), 1001u);
  EXPECT_EQ(request.offset(), 73'725u);
  ASSERT_EQ(request.blockinfo_size(), 2);
  // A byte's lane is its offset modulo 4. 73725 % 4 is 1, so "abc" fills lanes 1 to 3 and lane 0
  // stays zero; the second block starts at lane 0, which puts the same letters one byte lower.
  EXPECT_EQ(request.blockinfo(0).crc(), 0x63626100u);
  EXPECT_EQ(request.blockinfo(1).crc(), 0x00636261u);
}

TEST_F(WriteTest, WithoutGatheringEachWriteIsSentByItself) {
  Start();
  const auto apart = Override(Settings().aggregateWrites, false);
  const Stream file = Create("/f");
  ASSERT_EQ(Write(*file, 0, std::string(8 * KiB, 'x')), 0);
  ASSERT_EQ(Write(*file, 8 * KiB, "y"), 0);
  // No flush is called: the two adjacent writes must go out unasked, where gathering would have
  // joined them.
  ASSERT_TRUE(WaitFor([&] { return !file->inode()->HasPendingBuffers(); }));
  EXPECT_THAT(Writes(), UnorderedElementsAre(Range{0, 8192}, Range{8192, 1}));
}

TEST_F(WriteTest, AnInlineWriteSendsTheCallersMemoryUnlessItIsToGoThroughThePool) {
  Start();
  const auto inlined = Override(Settings().confFlushInline, true);
  for (const bool throughPool : {false, true}) {
    const auto direct = Override(Settings().confFastLocalDirectIO, throughPool);
    const Stream file = Create("/f");
    const std::string data = RandomBytes(300'000);
    ASSERT_EQ(Write(*file, 3, data), 0);
    EXPECT_TRUE(SameBytes(cluster().ReadFile("/f").substr(3), data));
    // The request says remote when it carries the caller's memory, and not remote when the bytes
    // went through the shared pool.
    EXPECT_EQ(cluster().Last<WriteFileRequest>(FileWriteProc).isremote(), !throughPool);
    ASSERT_EQ(file->closeFile(true), 0);
    EXPECT_EQ(shmem().GetNumAvailPages(), shmem().TotalPages());
  }
}

TEST_F(WriteTest, WithIdleFlushingOffABufferStaysAndTimesAreStillSet) {
  Start();
  const auto off = Override(Settings().idleFlusherEnabled, false);
  MakeRepliesSayLastFilelet(false);
  const Stream idle = Create("/idle");
  ASSERT_EQ(Write(*idle, 0, "stays"), 0);
  const Stream other = Create("/other");
  other->setFlushInline(true);
  ASSERT_EQ(Write(*other, 64 * KiB, "x"), 0);

  // The time update for /other shows that the background flusher has run, so /idle is empty
  // because its buffer was passed over, not because too little time went by.
  ASSERT_TRUE(clock_.AdvanceUntil(1s, [&] { return cluster().Count(SetattrProc) == 1; }));
  EXPECT_EQ(cluster().ReadFile("/idle"), "");
  ASSERT_EQ(idle->closeFile(true), 0);
  EXPECT_EQ(cluster().ReadFile("/idle"), "stays");
}

TEST_F(WriteTest, AFlushUpToAPositionLeavesLaterBytesBuffered) {
  Start();
  const Stream file = Create("/f");
  ASSERT_EQ(Write(*file, 1000, "later"), 0);
  // The position is inclusive: 999 lies before the buffer and sends nothing, 1000 is its first
  // byte and sends all five.
  EXPECT_EQ(file->inode()->FlushBuffers(999), 0);
  EXPECT_THAT(Writes(), IsEmpty());
  EXPECT_EQ(file->inode()->FlushBuffers(1000), 0);
  EXPECT_THAT(Writes(), ElementsAre(Range{1000, 5}));
}

TEST_F(WriteTest, AnIdleBufferIsSentWithinFourSecondsAndKeepsItsFileOpenTillThen) {
  Start();
  const Stream file = Create("/f");
  const Fid fid = file->primaryFid();
  ASSERT_EQ(Write(*file, 0, std::string(100, 'x')), 0);
  ASSERT_EQ(file->closeFile(/*flush=*/false), 0);
  uint64_t size = 0;
  // Zero means that the inode is still cached: the waiting buffer keeps it there after the stream
  // has closed.
  EXPECT_EQ(client().itab().FileSizeFromCache(fid, &size), 0);
  EXPECT_THAT(Writes(), IsEmpty());

  clock_.Advance(3s);
  EXPECT_TRUE(WaitFor([&] { return client().itab().FileSizeFromCache(fid, &size) != 0; }));
  EXPECT_EQ(cluster().ReadFile("/f"), std::string(100, 'x'));
}

TEST_F(WriteTest, AClientThatGoesSendsWhatIsStillBuffered) {
  Start();
  MakeRepliesSayLastFilelet(false);
  ASSERT_EQ(Write(*Create("/f"), 64 * KiB, "unflushed"), 0);
  // Nothing has been flushed by hand, and the checks below do not wait, so data and time update
  // must both have arrived when the destructor returns.
  client_.reset();
  EXPECT_EQ(cluster().ReadFile("/f").substr(64 * KiB), "unflushed");
  EXPECT_EQ(cluster().Count(SetattrProc), 1u);
}

TEST_F(WriteTest, ABurstBeyondThePrimaryFidSetsTheTimeOnceUnlessTheServerHas) {
  Start();
  const struct {
    int offset, length;
    bool lastFilelet;
    size_t updates;
  } cases[] = {{0, 64 * KiB, false, 0}, {0, MiB, false, 1}, {0, MiB, true, 0}};
  for (const auto& [offset, length, lastFilelet, updates] : cases) {
    // The scripted reply of the case before applies to all replies and has to go first.
    cluster().ClearFaults();
    cluster().ForgetRequests();
    MakeRepliesSayLastFilelet(lastFilelet);
    const Stream file = Create("/f");
    ASSERT_EQ(Write(*file, offset, std::string(length, 'x')), 0);
    ASSERT_EQ(file->closeFile(true), 0);
    EXPECT_EQ(cluster().Count(SetattrProc), updates) << length << " bytes, last " << lastFilelet;
  }
}

TEST_F(WriteTest, TheTimeIsSetInTheWritersNameByTheIdleFlusherOrByAFlush) {
  Start();
  MakeRepliesSayLastFilelet(false);
  const Stream file = Create("/f");
  file->setFlushInline(true);
  const auto writeAs = [&](uid_t uid) {
    // The identity is gone when the lambda returns, so the later Setattr must use the one kept
    // with the write.
    const ScopedIdentity writer(uid, std::vector<gid_t>{uid});
    ASSERT_EQ(Write(*file, 64 * KiB, "x"), 0);
  };

  writeAs(1001);
  ASSERT_TRUE(clock_.AdvanceUntil(1s, [&] { return cluster().Count(SetattrProc) == 1; }));
  const auto update = cluster().Last<SetattrRequest>(SetattrProc);
  EXPECT_EQ(update.creds().uid(), 1001u);
  EXPECT_TRUE(update.sattr().setservermtime());

  writeAs(1002);
  // The clock stands still here: the flush itself sends the update before it returns.
  ASSERT_EQ(file->flushBuffers(), 0);
  EXPECT_EQ(cluster().Last<SetattrRequest>(SetattrProc).creds().uid(), 1002u);
  // Acting in the writer's name must not leave an identity behind on the calling thread.
  EXPECT_EQ(ThreadLocalUserInfo(), nullptr);
}

TEST_F(WriteTest, AttributesThatAWriteHasOvertakenDoNotMoveTheNextAppendBack) {
  Start();
  for (const bool writerCloses : {false, true}) {
    const std::string path = writerCloses ? "/closed" : "/open";
    Stream writer = Create(path);
    // Without the purge the lookup could be answered from the cache, and no reply would be there
    // to hold.
    client().fidCache().PurgeFidCacheEntries(path);
    Fault lateReply = cluster().HoldNextReply(PathWalkPlusProc);
    // launch::async makes the lookup start at once; a deferred one would run only at get(), and
    // AwaitHits would wait for nothing.
    auto reader = std::async(std::launch::async, [&] { return OpenInode(path); });
    lateReply.AwaitHits();

    ASSERT_EQ(Write(*writer, 0, "first"), 0);
    ASSERT_EQ(writer->flushBuffers(), 0);
    if (writerCloses) writer.reset();
    // The reply now delivered still says size 0, from before the write. Were it believed, "
    // second" would land at 0 instead of at 5.
    lateReply.Release();
    const InodeRef keptOpen = reader.get();

    const Stream appender = Open(path, READ_WRITE_STREAM);
    ASSERT_EQ(Write(*appender, appender->fileSize(), " second"), 0);
    ASSERT_EQ(appender->flushBuffers(), 0);
    EXPECT_EQ(cluster().ReadFile(path), "first second");

    // What is asked after the writes counts, though it lowers the size.
    cluster().SetAttributes(path, {.size = 2});
    client().fidCache().PurgeFidCacheEntries(path);
    EXPECT_EQ(OpenInode(path)->fileSize(), 2);
  }
}

TEST_F(WriteTest, AWriteClearsTheSetIdBits) {
  Start();
  const Stream file = Create("/f", {.mode = S_ISUID | S_ISGID | 0755});
  ASSERT_EQ(Write(*file, 0, "x"), 0);
  // No flush comes first, so the bits are cleared before the write returns; the second write finds
  // nothing to clear and adds no Setattr.
  EXPECT_EQ(cluster().Stat("/f").mode, 0755u);
  ASSERT_EQ(Write(*file, 1, "y"), 0);
  EXPECT_EQ(cluster().Count(SetattrProc), 1u);
}

TEST_F(WriteTest, OneStaleFidIsHealed) {
  Start();
  const Stream file = Create("/f");
  cluster().FailNext(FileWriteProc, ESTALE);
  ASSERT_EQ(Write(*file, 64 * KiB, "healed"), 0);
  EXPECT_EQ(file->closeFile(true), 0);
  // One fid for the data beyond the first 64 KiB, and a second one to replace it after the stale
  // reply.
  EXPECT_EQ(cluster().Count(AllocateFidProc), 2u);
  EXPECT_EQ(cluster().ReadFile("/f").substr(64 * KiB), "healed");
}

TEST_F(WriteTest, AFailedFlushFailsLaterWritesAndTheCloseButNotTheNextOpen) {
  Start();
  // The count is both how often the fault strikes and how many requests are expected: ESTALE is
  // tried once more, the others are not.
  for (const auto& [status, times] : {std::pair{ENOSPC, 1}, {EBADE, 1}, {EACCES, 1}, {ESTALE, 2}}) {
    SCOPED_TRACE(status);
    cluster().ForgetRequests();
    const Stream file = Create("/f");
    cluster().FailNext(FileWriteProc, status, times);
    ASSERT_EQ(Write(*file, 0, "lost"), 0);
    EXPECT_EQ(file->flushBuffers(), status);
    // The failure sticks to the open file, so this write is refused without a request; Create in
    // the next round starts afresh.
    EXPECT_EQ(Write(*file, 4, "refused"), status);
    EXPECT_EQ(client().FlushBuffersNoWait(*file->inode()), status);
    EXPECT_EQ(file->closeFile(true), status);
    EXPECT_EQ(Write(*file, 0, "closed"), EBADF);
    EXPECT_EQ(Writes().size(), static_cast<size_t>(times));
    EXPECT_EQ(shmem().GetNumAvailPages(), shmem().TotalPages());
  }
}

TEST_F(WriteTest, AChunkThatCannotBeHadFailsOnlyItsOwnWrite) {
  Start();
  const Stream file = Create("/f");
  AllocateFidResponse withoutFid;
  withoutFid.set_status(0);
  cluster().AnswerNext(AllocateFidProc, withoutFid);
  // The reply reports success but carries no fid. "ab" still fits into the primary fid and is
  // stored, "cd" has no place to go.
  EXPECT_EQ(Write(*file, 64 * KiB - 2, "abcd"), EIO);
  EXPECT_EQ(cluster().ReadFile("/f").substr(64 * KiB - 2), "ab");
  EXPECT_EQ(Write(*file, 64 * KiB, "cd"), 0);
  // Unlike a failed flush, this error is not kept: the repeated write and the close succeed.
  EXPECT_EQ(file->closeFile(true), 0);
}

TEST_F(WriteTest, ARetrySendsTheSameSealedBytes) {
  Start({.secure = true, .remote = true});
  const Stream file = Create("/f");
  cluster().FailNext(FileWriteProc, 119);
  ASSERT_EQ(Write(*file, 0, "secret"), 0);
  ASSERT_EQ(file->closeFile(true), 0);
  const auto tries = cluster().Requests(FileWriteProc);
  ASSERT_EQ(tries.size(), 2u);
  // Compares whole messages: sealing the data anew for the second try could change them though the
  // plain text is the same.
  EXPECT_EQ(tries[0].message, tries[1].message);
  EXPECT_EQ(cluster().ReadFile("/f"), "secret");
}

TEST_F(WriteTest, AnOlderServerGetsTheOlderProceduresAndLzf) {
  Start();
  cluster().RefuseNewerProcedures();
  const std::string text = RandomText(256 * KiB);
  const Stream beforeKnown = Create("/a", {.compressor = FCT_LZ4});
  ASSERT_EQ(Write(*beforeKnown, 0, "x"), 0);
  // This file was opened before the client knew how old the server is, and it pays for finding
  // out.
  EXPECT_EQ(beforeKnown->closeFile(true), ENOSYS);

  const Stream file = Create("/b", {.compressor = FCT_LZ4});
  ASSERT_EQ(Write(*file, 0, text), 0);
  EXPECT_TRUE(SameBytes(Read(*file, 0, 256 * KiB), text));
  // The last request counts, as earlier ones may have tried the newer procedure.
  EXPECT_EQ(cluster().Requests(FileWriteProc).back().procedure, FileWriteProc);
  EXPECT_EQ(cluster().Requests(FileReadProc).back().procedure, FileReadProc);
}

}  // namespace
}  // namespace vesk::fs::test
