// The read call: its pieces, holes, and replies that are wrong.

#include <cerrno>
#include <functional>

#include "base/byte_reader.h"
#include "base/iov_cursor.h"
#include "client/shmem.h"
#include "data/blocks.h"
#include "data/file_io.h"
#include "data/page_pool.h"
#include "data/read_landing.h"
#include "data_fixture.h"
#include "location/host_port.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using ReadTest = DataTest;

// Reads into a string; empty after a failure.
std::string ReadRange(TulmClient& client, ReadArgs args, ReadOutcome* outcome) {
  // The filler shows up in a comparison if the read counts bytes that it did not write.
  std::string bytes(args.reqLength, '?');
  std::vector<iovec> iov(calculateNumIovs(args.startOff, args.reqLength));
  args.iov = fillIov(iov, bytes.data(), args.startOff, args.reqLength);
  // A negative result turned into a size would be huge, and substr would return the whole filler
  // instead of nothing.
  return bytes.substr(0, std::max(client.ReadRPC(args, outcome), 0));
}

TEST_F(ReadTest, ARangeIsCutAtThePrimaryFidAndAtChunks) {
  Start({.chunkSize = 128 * KiB});
  const std::string data = RandomBytes(140 * KiB);
  cluster().WriteFile("/f", data);
  const InodeRef inode = OpenInode("/f");

  ReadOutcome outcome;
  EXPECT_TRUE(SameBytes(
      ReadRange(client(), {.inode = inode.get(), .startOff = 60 * KiB, .reqLength = 90 * KiB},
                &outcome),
      data.substr(60 * KiB)));
  EXPECT_TRUE(outcome.eof);
  EXPECT_EQ(outcome.localBytesRead, 80u * KiB);
  // The range ends at 150 KiB, past the file's 140 KiB. It falls into 60 to 64 KiB in the primary
  // fid, 64 to 128 KiB in the first chunk at the same offset, and 128 to 150 KiB in the second
  // chunk, where offsets start at 0 again. The last request is not cut at the file's end: 22 KiB
  // are asked for and 12 come back, which makes the 80 KiB counted above.
  EXPECT_THAT(Reads(),
              ElementsAre(Range{60 * KiB, 4 * KiB}, Range{64 * KiB, 64 * KiB}, Range{0, 22 * KiB}));

  cluster().ForgetRequests();
  // A read that starts exactly at the file's end is answered as end of file without asking a
  // server.
  EXPECT_EQ(
      ReadRange(client(), {.inode = inode.get(), .startOff = 140 * KiB, .reqLength = 9}, &outcome),
      "");
  EXPECT_TRUE(outcome.eof);
  EXPECT_THAT(Reads(), IsEmpty());
}

TEST_F(ReadTest, AShortLaterPieceEndsTheRead) {
  Start({.chunkSize = 64 * KiB});
  const std::string data = RandomBytes(192 * KiB);
  cluster().WriteFile("/f", data);
  const Stream file = Open("/f");
  ReadFileResponse shorter;
  shorter.set_count(100);
  // Lets one reply pass and shortens the second, that of 64 to 128 KiB. The result has to stop 100
  // bytes into that piece: bytes of the third piece, joined on, would stand at the wrong offset.
  cluster().AmendNextReply(FileReadProc, shorter, {1, /*after=*/1});
  EXPECT_TRUE(
      SameBytes(Read(*file, 0, 192 * KiB, Way::kLentDirect), data.substr(0, 64 * KiB + 100)));
}

TEST_F(ReadTest, AHoleReadsAsZerosUpToTheFilesEndWithoutARequest) {
  Start({.chunkSize = 128 * KiB});
  cluster().WriteFile("/f", "start", {.size = 300 * KiB + 1});
  for (const Way way : kAllWays) {
    // The range would end at 328 KiB, but the file ends at 300 KiB + 1, which leaves 100 KiB + 1
    // zeros. It covers parts of the second and third chunks, neither of which was ever written.
    EXPECT_TRUE(
        SameBytes(Read(*Open("/f"), 200 * KiB, 128 * KiB, way), std::string(100 * KiB + 1, '\0')));
  }
  EXPECT_THAT(Reads(), IsEmpty());
}

TEST_F(ReadTest, TheGapBelowABufferedWriteReadsAsZeros) {
  Start();
  for (const Way way : kAllWays) {
    // A file for each way, so that each starts out empty and not with the sizes and pages of the
    // way before.
    const std::string path = "/f" + std::to_string(static_cast<int>(way));
    const Stream writer = Create(path);
    const Stream reader = Open(path);
    ASSERT_EQ(Write(*writer, 20 * KiB, "a"), 0);
    EXPECT_EQ(Read(*reader, 10, 3, way), std::string(3, '\0'));
    // The file ends right behind the "a", so one byte of the three comes back.
    EXPECT_EQ(Read(*reader, 20 * KiB, 3, way), "a");
    ASSERT_EQ(Write(*writer, 1 * MiB, "b"), 0);
    // The second write moved the end far away, so the same read now has two zeros behind the "a";
    // the short end seen before must not stick. The length is given because the literal would
    // otherwise end at its first zero.
    EXPECT_EQ(Read(*reader, 20 * KiB, 3, way), std::string("a\0\0", 3));
  }
}

class ReadFaultTest : public DataTest, public testing::WithParamInterface<bool> {};

TEST_P(ReadFaultTest, OneStaleFidOrBadCheckWordIsHealedAndTwoAreNot) {
  Start({.remote = GetParam()});
  const std::string data = RandomBytes(100 * KiB);
  cluster().WriteFile("/f", data);
  for (const Way way : kAllWays) {
    SCOPED_TRACE(static_cast<int>(way));
    // Byte 70,001 lies past the 64 KiB of the primary fid, so the faults hit a chunk's fid. It is
    // 4,465 bytes into an 8 KiB block, and the 10,000 bytes run on into the next block, so both
    // ends are partial.
    const auto read = [&] { return Read(*Open("/f"), 70'001, 10'000, way); };
    cluster().FailNext(FileReadProc, ESTALE);
    EXPECT_TRUE(SameBytes(read(), data.substr(70'001, 10'000)));
    cluster().DamageNextCheckWord(FileReadProc);
    EXPECT_TRUE(SameBytes(read(), data.substr(70'001, 10'000)));
    // The repeated request has to tell the server that a bad check word is the reason for it.
    EXPECT_TRUE(cluster().Last<ReadFileRequest>(FileReadProc).retryingoncrcfailure());

    // Two faults in a row use up the one repetition, and the error comes out: ESTALE as it is, a
    // bad check word as EIO. The next way starts with good reads again, so a failure must not
    // linger.
    cluster().FailNext(FileReadProc, ESTALE, 2);
    EXPECT_EQ(read(), Failure(ESTALE));
    cluster().DamageNextCheckWord(FileReadProc, 2);
    EXPECT_EQ(read(), Failure(EIO));
  }
  // Covers the failed reads too: pages taken for a reply have to come back on those paths as well.
  EXPECT_EQ(shmem().GetNumAvailPages(), shmem().TotalPages());
}

TEST_P(ReadFaultTest, AReplyThatCannotBeTrueGivesEio) {
  Start({.remote = GetParam()});
  const std::string data = RandomBytes(20 * KiB);
  cluster().WriteFile("/f", data);
  const Stream file = Open("/f");
  // Each case breaks one rule that ties a reply to its request. In the third, the read starts at
  // 8000, so its first vector has only the 192 bytes up to the block's end at 8192, and a block of
  // 1000 does not fit. The fourth asks for 100 bytes, while a compressed block can only be
  // delivered whole; the fifth asks for a whole block, but its 0 stored bytes do not expand to
  // 8192.
  const struct {
    const char* what;
    int start, length;
    uint32_t count, blockLength;
    bool compressed;
  } cases[] = {
      {"a count beyond the piece", 0, 100, 101, 100, false},
      {"a count beyond the blocks", 0, 100, 100, 0, false},
      {"a block beyond its vector", 8000, 1000, 1000, 1000, false},
      {"a compressed part of a block", 0, 100, 100, 0, true},
      {"a block that does not expand", 0, 8192, 8192, 0, true},
  };
  for (const auto& wrong : cases) {
    ReadFileResponse reply;
    reply.set_status(0);
    reply.set_count(wrong.count);
    reply.add_blockinfo()->set_length(wrong.blockLength);
    reply.mutable_blockinfo(0)->set_iscompressed(wrong.compressed);
    cluster().AnswerNext(FileReadProc, reply);
    EXPECT_EQ(Read(*file, wrong.start, wrong.length), Failure(EIO)) << wrong.what;
  }

  ReadFileResponse changes;
  // Unlike in the cases above, the server's own reply is altered: 101 bytes are claimed where 100
  // were asked for. The same stream goes on reading below, so data left over from this reply must
  // not disturb it.
  changes.set_count(101);
  cluster().AmendNextReply(FileReadProc, changes);
  EXPECT_EQ(Read(*file, 0, 100), Failure(EIO)) << "a wrong message with data behind it";
  if (GetParam()) {
    // Lost on its way rather than wrong: another replica is asked.
    const size_t before = cluster().Count(FileReadProc);
    cluster().ShortenNextRead(1);
    EXPECT_EQ(Read(*file, 0, 100), data.substr(0, 100)) << "less data than its message tells of";
    // One request got the shortened reply, the other went out to replace it.
    EXPECT_EQ(cluster().Count(FileReadProc), before + 2);
  }

  // Without the count of 101, the reply keeps its true count of 100 and gains a block record that
  // lies behind the bytes the count covers.
  changes.Clear();
  changes.add_blockinfo()->set_length(1 * MiB);
  cluster().AmendNextReply(FileReadProc, changes);
  EXPECT_EQ(Read(*file, 0, 100), data.substr(0, 100)) << "a surplus record is ignored";
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, ReadFaultTest, testing::Bool());

TEST_F(ReadTest, ARetryGoesOverTheNetworkToAnotherReplica) {
  Start();
  cluster().WriteFile("/f", "replicated");
  const Stream file = Open("/f");
  cluster().FileServer(0).DisconnectNext(FileReadProc);
  // Only 7 bytes follow position 3, so the 100 asked for end at the file's end.
  EXPECT_EQ(Read(*file, 3, 100, Way::kLentDirect), "licated");
  const auto tries = cluster().Requests(FileReadProc);
  ASSERT_EQ(tries.size(), 2u);
  // The first try takes the local road to fs0, where the fault waits. The second must change both
  // the road and the server.
  EXPECT_FALSE(tries[0].As<ReadFileRequest>().isremote());
  EXPECT_TRUE(tries[1].As<ReadFileRequest>().isremote());
  EXPECT_NE(tries[1].server, "fs0");
}

TEST_F(ReadTest, AVectorWithinAPoolPageGetsItsBytesWhereItPoints) {
  Start();
  cluster().WriteFile("/f", "0123456789");
  const InodeRef inode = OpenInode("/f");
  const DataPage page(PageSource::kSharedIfFree);
  memset(page.base(), '.', BlockSize);
  // The vector lies as far into its page as the read into its block, at byte 3, so a whole block
  // could land there unnoticed. The dots on both sides prove that only the 4 bytes were written.
  iovec iov{page.base() + 3, 4};
  ReadOutcome outcome;
  ASSERT_EQ(client().ReadRPC(
                {.inode = inode.get(), .startOff = 3, .reqLength = 4, .iov = {&iov, 1}}, &outcome),
            4);
  EXPECT_EQ(std::string(page.base(), page.base() + 12), "...3456.....");
}

TEST_F(ReadTest, CompressedBlocksOfAFileThatNoLongerCompressesAreExpanded) {
  Start({.compressor = FCT_ZLIB});
  const std::string text = RandomText(256 * KiB);
  Stream file = Create("/f");
  ASSERT_EQ(Write(*file, 0, text), 0);
  ASSERT_EQ(file->closeFile(true), 0);
  // The blocks are stored compressed by now. Whether to expand one must follow from the reply's
  // block record, since the file's attribute says no from here on.
  cluster().SetAttributes("/f", {.compressor = 0});

  // Opened anew to get the changed attributes, which the next line makes sure of.
  file = Open("/f");
  ASSERT_FALSE(file->inode()->dataAttrs().canCompress);
  EXPECT_TRUE(SameBytes(Read(*file, 0, 256 * KiB, Way::kReadvll), text));
}

TEST_F(ReadTest, AReadWithoutAnInodeOpensTheFile) {
  Start();
  const Fid fid = cluster().WriteFile("/d/f", "by name");
  // Two ways to name the file: a directory's fid with a name in it, or the file's own fid in
  // dirFid with no name.
  for (const ReadArgs& args :
       {ReadArgs{.reqLength = 20, .dirFid = cluster().FidOf("/d"), .file = "f"},
        ReadArgs{.reqLength = 20, .dirFid = fid}}) {
    ReadOutcome outcome;
    EXPECT_EQ(ReadRange(client(), args, &outcome), "by name");
    // The inode that the read had to open is handed back, so that a caller can go on with it.
    ASSERT_TRUE(outcome.inode);
    EXPECT_EQ(outcome.inode->primaryFid(), fid);
    EXPECT_EQ(outcome.inode->fileSize(), 7u);
  }
}

TEST_F(ReadTest, AnOffloadReadReturnsBlocksAsStoredWithTheirVcds) {
  Start({.compressor = FCT_LZ4});
  const Stream file = Create("/f");
  ASSERT_EQ(Write(*file, 0, RandomText(192 * KiB)), 0);
  ASSERT_EQ(file->flushBuffers(), 0);

  PageSet pages;
  ASSERT_TRUE(pages.Take(16, PageSource::kHeap));
  // A copy, because the read shortens iov_len to the stored size of a block.
  std::vector<iovec> iov(pages.vectors().begin(), pages.vectors().end());
  std::vector<VcdAttr> vcds;
  ReadOutcome outcome;
  // The result counts the bytes of the file, 16 blocks of 8 KiB, and not the fewer bytes that were
  // stored.
  EXPECT_EQ(client().ReadRPC({.inode = file->inode(),
                              .startOff = 64 * KiB,
                              .reqLength = 128 * KiB,
                              .iov = iov,
                              .vcdList = &vcds},
                             &outcome),
            128 * KiB);
  EXPECT_EQ(vcds.size(), 2u);
  EXPECT_LT(iov.front().iov_len, BlockSize);
  // The range begins at 64 KiB, where an ordinary read would name the chunk's fid; an offload read
  // names the primary one.
  EXPECT_EQ(Fid::From(cluster().Last<ReadFileRequest>(FileReadProc).fid()), file->primaryFid());
}

// ---- Chunks ----

class ChunkTest : public DataTest {
 protected:
  // Chunks 0 and 2 have data, and chunk 1 is a hole.
  void SetUp() override {
    // With chunks of 128 KiB, 300 KiB falls into chunk 2, and nothing touches 128 to 256 KiB.
    Start({.chunkSize = 128 * KiB});
    cluster().WriteFile("/f", std::string(100 * KiB, 'x'));
    cluster().WriteAt("/f", 300 * KiB, "y");
    inode_ = OpenInode("/f");
  }

  InodeRef inode_;
};

TEST_F(ChunkTest, TheMapNamesAChunksFidAndServers) {
  // The first 64 KiB belong to the primary fid, and chunk 0 has its own fid for the rest of its
  // range. A hole and an offset past the end both give an empty fid, no servers and no error.
  const std::pair<int, Fid> cases[] = {{0, inode_->primaryFid()},
                                       {64 * KiB, cluster().ChunksOf("/f")[0]},
                                       {128 * KiB, {}},
                                       {256 * KiB, cluster().ChunksOf("/f")[2]},
                                       {1 * MiB, {}}};
  for (const auto& [offset, expected] : cases) {
    std::vector<HostPort> replicas;
    HostPort master;
    // Filled with other values, so that a call that leaves it alone for a hole is noticed.
    Fid fid{1, 2, 3};
    ASSERT_EQ(client().GetFidMap(*inode_, offset, &replicas, &master, &fid), 0);
    EXPECT_EQ(fid, expected) << offset;
    EXPECT_EQ(replicas.size(), expected.cid != 0 ? 3u : 0u);
    EXPECT_EQ(master.hostname, expected.cid != 0 ? cluster().MasterOf("/f", offset).name() : "");
  }
}

TEST_F(ChunkTest, AReplyWithMoreFidsThanWereAskedForGivesEio) {
  GetFidMapResponse surplus;
  // These are added to the fids that the server sends itself, which makes more than any request
  // for this small file covers.
  for (int i = 0; i < 64; ++i) inode_->primaryFid().CopyTo(surplus.add_fid());
  cluster().AmendNextReply(GetFidMapProc, surplus);
  Fid fid;
  EXPECT_EQ(client().GetFidMap(*inode_, 64 * KiB, nullptr, nullptr, &fid), EIO);
}

TEST_F(ChunkTest, AdviceSkipsHolesAndGoesOnAfterAFailure) {
  cluster().FailNext(AdviseFileProc, 119);
  // A length of 0 reaches to the file's end at 300 KiB + 1. The first request fails, and still the
  // next ones go out and the call returns 0.
  EXPECT_EQ(client().AdviseFile(*inode_, ADVISE_FILE_DONTNEED, 10, 0), 0);
  // Starts behind the end of the file, so it adds no request to the list below.
  EXPECT_EQ(client().AdviseFile(*inode_, ADVISE_FILE_DONTNEED, 400 * KiB, 10), 0);
  EXPECT_THAT(
      RangesOf<AdviseFileRequest>(AdviseFileProc),
      ElementsAre(Range{10, 64 * KiB - 10}, Range{64 * KiB, 64 * KiB}, Range{0, 44 * KiB + 1}));
}

TEST_F(ChunkTest, ATruncationElsewhereReachesSizeChunksAndCachedPages) {
  const Stream file = Open("/f");
  EXPECT_EQ(Read(*file, 70 * KiB, 3, Way::kRead), "xxx");
  cluster().SetAttributes("/f", {.size = 70 * KiB + 1});
  // The cluster's file has already shrunk; this call makes the client drop what it remembers of
  // it.
  EXPECT_EQ(client().LocalTruncate(file->primaryFid(), 70 * KiB + 1), 0);
  EXPECT_EQ(Read(*file, 70 * KiB, 3, Way::kRead), "x");
  // Once for the first read and once more after the truncation, since the remembered chunks were
  // dropped with the rest.
  EXPECT_EQ(cluster().Count(GetFidMapProc), 2u);
}

// ---- Blocks ----

// Written by hand, since the stand-in cluster computes check words with this library's code.
TEST(BlocksTest, AReplyIsAStreamWithoutGapsWhoseSurplusBlocksAreIgnored) {
  // The read is 6 bytes at 8189, which is 3 bytes before a block border. A check word covers the
  // bytes at their place in a 4-byte word, lowest byte first: 8189 is 1 past a multiple of 4, so
  // "abc" becomes 00 61 62 63, or 0x63626100. "def" starts the next block and becomes 0x00666564.
  // The last two blocks lie behind the count of 6, and their words of 1 and 2 must not be checked.
  ReadFileResponse reply;
  reply.set_count(6);
  for (const auto& [length, crc] :
       {std::pair{3, 0x63626100}, {3, 0x00666564}, {8 * KiB, 1}, {8 * KiB, 2}}) {
    ReadResponseBlockInfo* block = reply.add_blockinfo();
    block->set_length(length);
    block->set_crc(crc);
  }
  const std::string stream = "abcdef" + std::string(16 * KiB, 'x');

  // One byte more than the read covers; it has to stay as it is.
  std::string bytes = "???????";
  iovec iov[2];
  ReadLanding landing(fillIov(iov, bytes.data(), 8189, 6), 8189, 6, /*keepCompressed=*/false);
  const std::span<const iovec> room = landing.SetupReadIovCB(reply);
  // The surplus blocks are on the stream too, so there must be room to take them in before they
  // are dropped.
  ASSERT_GE(TotalLength(room), stream.size());
  IovCursor(room).CopyIn(AsBytes(stream));
  ASSERT_EQ(landing.Receive(reply, /*localTry=*/false, stream.size()), 0);
  EXPECT_TRUE(landing.CrcOk(reply));
  EXPECT_EQ(landing.Deliver(reply), 0);
  EXPECT_EQ(bytes, "abcdef?");
}

TEST(BlocksTest, VerifiesAWriteRequestAcrossVectors) {
  WriteFileRequest request;
  request.set_offset(8189);
  // Both blocks hold "abc", but at 8189 and at 8192, and the different place within a word gives a
  // different check word.
  for (const uint32_t crc : {0x63626100, 0x00636261}) {
    WriteRequestBlockInfo* block = request.add_blockinfo();
    block->set_length(3);
    block->set_crc(crc);
  }
  char bytes[] = "abcabc";
  // The border between the blocks, after 3 bytes, falls inside the second vector, so a block's
  // word has to be built across vectors.
  const iovec iov[] = {{bytes, 1}, {bytes + 1, 3}, {bytes + 4, 2}};
  EXPECT_TRUE(TulmClient::VerifyCRCWriteReq(request, iov));
  // Two vectors have 4 of the 6 bytes, and a request with too little data must not verify.
  EXPECT_FALSE(TulmClient::VerifyCRCWriteReq(request, std::span(iov).first(2)));
  bytes[5] = 'd';
  EXPECT_FALSE(TulmClient::VerifyCRCWriteReq(request, iov));
}

}  // namespace
}  // namespace vesk::fs::test
