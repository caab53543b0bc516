/*
 * Checks the tier operations of the client by what they return and what they print. A status
 * request walks to the file, finds out which of its pieces still have data in the cluster, prints
 * a verdict on standard output and returns a matching number. StatusOf joins the two into one
 * string, so each expectation covers both. Failures go to standard error instead, which the tests
 * capture separately.
 */
#include "namespace_fixture.h"
#include "radi_tiering.pb.h"

namespace vesk::fs {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint64_t kChunkSize = 1 << 20;

class TierStatusTest : public NamespaceTest {
 protected:
  // The result, a blank, and what was printed.
  std::string StatusOf(std::string_view path, bool verbose = false) {
    // Google Test allows one capture of a stream at a time, so each has to be ended by
    // GetCapturedStdout before the next begins.
    CaptureStdout();
    const int status = client_->TierOp(path, radi::FILE_TIERSTATUS, verbose);
    return std::to_string(status) + " " + GetCapturedStdout();
  }

  const test::Volume tiered_ = cluster_.MakeVolume("t", {.mountAt = "/t", .tiered = true});
};

TEST_F(TierStatusTest, PrintsAVerdictForEveryKindOfFile) {
  cluster_.WriteFile("/t/local", "data");
  cluster_.WriteFile("/t/away", "data");
  cluster_.Offload("/t/away");
  cluster_.WriteFile("/t/empty");
  cluster_.WriteFile("/plain", "data");

  EXPECT_EQ(StatusOf("/t/local"), "0 File has local data.\n");
  EXPECT_EQ(StatusOf("/t/away"), "1 File does not have local data.\n");
  // "/t" is the root directory of the tiered volume, so it is the type that is refused here and
  // not the volume.
  EXPECT_EQ(StatusOf("/t"), "3 Tiered status can be determined only for regular files.\n");
  EXPECT_EQ(StatusOf("/plain"), "4 File is not on a tiered volume.\n");
  EXPECT_EQ(StatusOf("/t/empty"), "5 File empty.\n");
}

TEST_F(TierStatusTest, ListsEveryPieceButTheHolesWhenVerbose) {
  const Fid file = cluster_.WriteFile("/t/f", std::string(70000, 'x'), {.chunkSize = kChunkSize});
  cluster_.Offload("/t/f");
  // Offset 2 * kChunkSize is the start of chunk 2, which leaves chunk 1 as a hole.
  cluster_.WriteAt("/t/f", 2 * kChunkSize, "tail");
  const std::vector<Fid> chunks = cluster_.ChunksOf("/t/f");

  // The 70,000 bytes lie partly under the file's own fid and partly in chunk 0, and both were
  // offloaded. The hole gets no line, and one local piece, chunk 2, is enough for the verdict of
  // local data.
  EXPECT_EQ(StatusOf("/t/f", /*verbose=*/true),
            "0 \tFID\tHas Local Data\n" + file.ToString() + "\t\tNo\n" + chunks[0].ToString() +
                "\t\tNo\n" + chunks[2].ToString() + "\t\tYes\nFile has local data.\n");
}

TEST_F(TierStatusTest, SeesTheChunkThatThisClientHasWrittenSinceItLastAsked) {
  cluster_.WriteFile("/t/f", std::string(70000, 'x'), {.chunkSize = kChunkSize});
  cluster_.Offload("/t/f");
  InodeRef inode = Open("/t/f");
  // This makes the client look at the file while chunk 3 does not exist yet. A verdict drawn from
  // what it learned here would still be 1 after the write.
  EXPECT_EQ(StatusOf("/t/f"), "1 File does not have local data.\n");

  Write(inode, 3 * kChunkSize, "tail");
  ASSERT_EQ(client_->Close(std::move(inode)), 0);
  EXPECT_EQ(StatusOf("/t/f"), "0 File has local data.\n");
}

TEST_F(TierStatusTest, NamesTheRealCauseOfAFailure) {
  cluster_.WriteFile("/t/f", "data");
  cluster_.FailNext(FileClusterScanProc, EACCES);
  CaptureStderr();
  // Nothing follows the blank, because a failure prints no verdict on standard output.
  EXPECT_EQ(StatusOf("/t/f"), "2 ");
  EXPECT_EQ(StatusOf("/t/missing"), "2 ");
  cluster_.WriteFile("/t/chunked", std::string(70000, 'x'));
  cluster_.Offload("/t/chunked");
  // The fault strikes only when the fids of chunks are asked for, so it needs a file large enough
  // to have one.
  cluster_.FailNext(GetFidMapProc, EIO);
  EXPECT_EQ(StatusOf("/t/chunked"), "2 ");
  const std::string printed = GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("Unable to determine status. Permission denied.\n"));
  EXPECT_THAT(printed, HasSubstr("Unable to determine status. No such file or directory.\n"));
  EXPECT_THAT(printed, HasSubstr("Unable to determine status. Input/output error.\n"));
}

TEST_F(TierStatusTest, OffloadAndRecallAreOnlyAcknowledged) {
  cluster_.ForgetRequests();
  CaptureStderr();
  for (const int op : {0, 1, 7}) EXPECT_EQ(client_->TierOp("/f", op, op == 1), 0);
  // The digit after the path is the verbose flag, which is set for op 1 only. Op 7 prints nothing
  // and still returns 0.
  EXPECT_EQ(GetCapturedStderr(), "Got offload request for /f/0\nGot recall request for /f/1\n");
  EXPECT_EQ(cluster_.Count(), 0);
}

}  // namespace
}  // namespace vesk::fs
