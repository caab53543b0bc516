// Paths and their attributes, within a cluster and across two.

#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "support/bytes.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

using NamesTest = HdfsTest;
using testing::ElementsAre;
using testing::IsEmpty;

// Times are stored in milliseconds but reported in whole seconds, rounded down: 5'900 becomes 5
// and 7'900 becomes 7. The scheme and host of the URI are dropped from the reported name, and a
// gid expected to have no group name is given as its digits.
TEST_F(NamesTest, PathInfoDescribesTheEntryAndCountsUnsentWrites) {
  cluster_.WriteFile("/vesk/c1/f", "abc",
                     {.mode = 0646,
                      .uid = 0,
                      .gid = 54321,
                      .chunkSize = 1 << 20,
                      .atimeMillis = 7'900,
                      .mtimeMillis = 5'900});
  hdfsFileInfo* info = hdfsGetPathInfo(fs(), "veskfs://host:1/vesk/c1/f");
  ASSERT_NE(info, nullptr);
  EXPECT_THAT(*info,
              testing::FieldsAre(kObjectKindFile, testing::StrEq("/vesk/c1/f"), 5, 3, 3, 1 << 20,
                                 testing::StrEq("root"), testing::StrEq("54321"), 0646, 7));
  hdfsFreeFileInfo(info, 1);

  hdfsFile file = Open("/vesk/c1/f", O_WRONLY | O_APPEND);
  hdfsWrite(fs(), file, "de", 2);
  info = hdfsGetPathInfo(fs(), "/vesk/c1/f");
  // Three bytes are on the server and "de" is still held by the open handle, so the size must be 3
  // + 2.
  EXPECT_EQ(info->mSize, 5);
  hdfsFreeFileInfo(info, 1);
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);

  EXPECT_ERRNO(hdfsGetPathInfo(fs(), "/missing"), nullptr, ENOENT);
  // For an existence check a missing path is an answer and no error, so errno stays 0, unlike the
  // ENOENT of the call above.
  EXPECT_ERRNO(hdfsExists(fs(), "/missing"), -1, 0);
  // A path that does not exist takes the size from what does exist above it. The first stops at
  // the file, whose chunks are 1 MiB, though nothing can lie below a file; the second finds only
  // the root and gets 256 MiB.
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), "/vesk/c1/f/missing/x"), 1 << 20);
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), "/missing/x"), 256 << 20);
  EXPECT_EQ(hdfsGetCapacity(fs()), int64_t{Cluster::kCapacityMB} << 20);
}

TEST_F(NamesTest, OnlyAChangeOfModeFollowsALink) {
  cluster_.WriteFile("/f", "", {.atimeMillis = 1'000, .mtimeMillis = 1'000});
  cluster_.MakeSymlink("/link", "/f");
  // S_IFREG is 0100000, which makes the 16-bit short negative. The 0604 expected below shows that
  // neither the type bit nor a sign extension reaches the stored mode.
  EXPECT_EQ(hdfsChmod(fs(), "/link", static_cast<short>(S_IFREG | 0604)), 0);
  EXPECT_EQ(hdfsUtime(fs(), "/link", 9, 9), 0);
  // A time of 0 means "leave as it is": the file keeps its mtime of 1'000, which also shows that
  // the hdfsUtime on the link did not reach it.
  EXPECT_EQ(hdfsUtimeMillis(fs(), "/f", 0, 4'500), 0);
  EXPECT_EQ(cluster_.Stat("/link").mtimeMillis, 9'000U);
  const Entry file = cluster_.Stat("/f");
  EXPECT_EQ(std::tuple(file.mode, file.mtimeMillis, file.atimeMillis),
            std::tuple(0604, 1'000, 4'500));

  // An id of -1 must be left out of the request. The message itself is checked, since the file's
  // attributes could not tell an omitted uid from one sent unchanged.
  EXPECT_EQ(hdfsChown2(fs(), "/f", -1, static_cast<int>(getgid())), 0);
  const SetattrMsg sent = cluster_.Last<SetattrRequest>(SetattrProc).sattr();
  EXPECT_TRUE(sent.has_gid() && !sent.has_uid() && !sent.has_mode());
}

// /alias leads to /d, so /alias/g and /d/g are one entry under two spellings. A rename must
// compare what the paths resolve to, not their text, or it would remove the destination and lose
// the source with it.
TEST_F(NamesTest, RenameDestroysNothingThatItDoesNotReplace) {
  cluster_.WriteFile("/d/f", "f");
  cluster_.WriteFile("/d/g", "g");
  cluster_.MakeSymlink("/alias", "/d");
  EXPECT_ERRNO(hdfsRename(fs(), "/d/missing", "/d/g"), -1, ENOENT);
  EXPECT_ERRNO(hdfsRename(fs(), "/d/f", "/missing/g"), -1, ENOENT);
  EXPECT_ERRNO(hdfsRename(fs(), "/d", "/d/g"), -1, EINVAL);
  EXPECT_ERRNO(hdfsRename(fs(), "/d/.", "/alias/g"), -1, EINVAL);
  EXPECT_EQ(hdfsRename(fs(), "/d/g", "/d/g"), 0);
  EXPECT_EQ(hdfsRename(fs(), "/d/g", "/alias//g"), 0);
  EXPECT_EQ(hdfsRename(fs(), "/d", "/d"), 0);
  // Refused renames and those of an entry onto itself must be settled without an unlink; one sent
  // ahead of the checks would already have cost /d/g.
  EXPECT_EQ(cluster_.Count(UnlinkProc), 0U);

  EXPECT_EQ(Get("/d/g"), "g");
  EXPECT_EQ(hdfsRename(fs(), "/d/f", "/d/g"), 0);
  EXPECT_EQ(Get("/d/g"), "f");
  // A destination that is an existing directory receives the source under its own last name, here
  // as /g.
  EXPECT_EQ(hdfsRename(fs(), "/d/g", "/"), 0);
  EXPECT_EQ(cluster_.ReadFile("/g"), "f");
  EXPECT_EQ(hdfsExists(fs(), "/d/g"), -1);
}

TEST_F(NamesTest, RenameThatTheServerRefusesLeavesTheDestination) {
  cluster_.MakeVolume("other", {.mountAt = "/v"});
  cluster_.WriteFile("/v/f");
  cluster_.WriteFile("/d/f");
  cluster_.WriteFile("/d/g", "kept");
  cluster_.MakeSymlink("/alias", "/d");
  // /v is the mount of another volume, and a rename cannot cross volumes. The destination must
  // outlive this refusal too.
  EXPECT_ERRNO(hdfsRename(fs(), "/v/f", "/d/g"), -1, EXDEV);
  EXPECT_ERRNO(hdfsRename(fs(), "/d", "/alias/g"), -1, EINVAL);
  cluster_.FailNext(RenameProc, EACCES);
  EXPECT_ERRNO(hdfsRename(fs(), "/d/f", "/d/g"), -1, EACCES);
  EXPECT_EQ(cluster_.ReadFile("/d/g"), "kept");
}

TEST_F(NamesTest, RenameRemovesAFileThatTheServerWillNotReplace) {
  cluster_.WriteFile("/f", "moved");
  cluster_.WriteFile("/g");
  // Only the first rename is refused, so success means that the client removed /g and tried again.
  cluster_.FailNext(RenameProc, EEXIST);
  EXPECT_EQ(hdfsRename(fs(), "/f", "/g"), 0);

  // Both names now belong to one file. POSIX rename would leave the two in place; here the old
  // name must go, as the listing below shows.
  ASSERT_EQ(hdfsCreateHardlink(fs(), "/g", "/twin"), 0);
  EXPECT_EQ(hdfsRename(fs(), "/g", "/twin"), 0);
  cluster_.MakeDirectory("/d");
  cluster_.WriteFile("/e");
  // A directory takes the place of a plain file, so /e must list as an empty directory afterwards.
  EXPECT_EQ(hdfsRename(fs(), "/d", "/e"), 0);

  EXPECT_THAT(cluster_.List("/"), ElementsAre("e", "twin"));
  EXPECT_THAT(List("/e"), IsEmpty());
  EXPECT_EQ(Get("/twin"), "moved");
}

TEST_F(NamesTest, FailedRenameLeavesAnOpenFileWritable) {
  hdfsFile file = Open("/f", O_WRONLY);
  // With kAlways a retry fails as well, so the error reaches the caller. The handle must still
  // write to the old path after that.
  cluster_.FailNext(RenameProc, ESTALE, kAlways);
  EXPECT_ERRNO(hdfsRename(fs(), "/f", "/g"), -1, ESTALE);
  EXPECT_EQ(hdfsWrite(fs(), file, "kept", 4), 4);
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
  EXPECT_EQ(cluster_.ReadFile("/f"), "kept");
}

TEST_F(NamesTest, RenameWhoseReplyIsLostLeavesNoOldPathInTheCache) {
  const FakeClock clock;
  ASSERT_EQ(Put("/d/f", "moved"), 0);
  // The server's answer is lost, so a repeated request may find /d already gone. The call must
  // still report success and forget what was cached below /d, including the /d/f that Put left
  // there.
  cluster_.DropNextReply(RenameProc);
  EXPECT_EQ(hdfsRename(fs(), "/d", "/e"), 0);
  EXPECT_EQ(hdfsExists(fs(), "/d/f"), -1);
  EXPECT_EQ(Get("/e/f"), "moved");
}

TEST_F(NamesTest, DeleteRemovesALinkAndNotWhatItLeadsTo) {
  cluster_.WriteFile("/d/f");
  cluster_.WriteFile("/d/g");
  cluster_.MakeSymlink("/alias", "/d");
  // Looks /d/g up by its real path first, so that the delete through /alias has to invalidate an
  // entry cached under another name.
  EXPECT_EQ(hdfsExists(fs(), "/d/g"), 0);
  EXPECT_EQ(hdfsDelete(fs(), "/alias/g", 0), 0);
  EXPECT_EQ(hdfsExists(fs(), "/d/g"), -1);
  // Even with a trailing slash and the recursive flag, the link itself is removed and /d keeps its
  // contents.
  EXPECT_EQ(hdfsDelete(fs(), "/alias/", 1), 0);
  EXPECT_ERRNO(hdfsDelete(fs(), "/alias", 1), -1, ENOENT);
  EXPECT_THAT(cluster_.List("/d"), ElementsAre("f"));
}

TEST_F(NamesTest, CallsGetOverADirectoryThatWasReplacedBehindTheCache) {
  const std::map<std::string, std::function<bool()>> calls = {
      {"create", [&] { return Put("/d/new", "x") == 0; }},
      {"mkdir", [&] { return hdfsCreateDirectory(fs(), "/d/new") == 0; }},
      {"list", [&] { return List("/d") == std::vector<std::string>{"/d/f"}; }},
      {"chmod", [&] { return hdfsChmod(fs(), "/d/f", 0600) == 0; }},
      {"rename from", [&] { return hdfsRename(fs(), "/d/f", "/moved") == 0; }},
      {"rename into", [&] { return hdfsRename(fs(), "/outside", "/d") == 0; }},
      {"delete", [&] { return hdfsDelete(fs(), "/d/f", 0) == 0; }},
      {"exists2", [&] { return hdfsExists2(fs(), "/d/old") == -1; }},
  };
  cluster_.WriteFile("/outside");
  for (const auto& [name, call] : calls) {
    // Each round lists /d to fill the cache, then replaces the directory on the server, so what
    // the client remembers of /d and /d/f is stale. /d/old is not made again, which lets exists2
    // catch an answer given from the cache. Removing /d also clears what the call before left in
    // it.
    cluster_.WriteFile("/d/f");
    cluster_.WriteFile("/d/old");
    List("/d");
    cluster_.Remove("/d");
    cluster_.WriteFile("/d/f");
    EXPECT_TRUE(call()) << name;
  }
}

TEST_F(NamesTest, HardLinkGoesIntoADirectoryAndReplacesNothing) {
  const Fid fid = cluster_.WriteFile("/a/f");
  cluster_.MakeDirectory("/b");
  // Linking onto an existing directory makes the link inside it, under the source's name: /b/f.
  EXPECT_EQ(hdfsCreateHardlink(fs(), "/a/f", "/b"), 0);
  EXPECT_EQ(hdfsCreateHardlink(fs(), "/a/f", "/g"), 0);
  EXPECT_EQ(cluster_.FidOf("/b/f"), fid);
  EXPECT_EQ(cluster_.FidOf("/g"), fid);
  EXPECT_ERRNO(hdfsCreateHardlink(fs(), "/a/f", "/g"), -1, EEXIST);
  EXPECT_ERRNO(hdfsCreateHardlink(fs(), "/a/f", "/g/x"), -1, ENOTDIR);
  EXPECT_ERRNO(hdfsCreateHardlink(fs(), "/a", "/x"), -1, EISDIR);
}

TEST_F(NamesTest, HostsAreThoseOfEachChunk) {
  constexpr int kChunk = 1 << 20;
  // Three chunks on three servers: the file's own container on fs0, chunk 0 on fs1 and chunk 2 on
  // fs2. Nothing is written to chunk 1, so it is a hole, and its host is expected to be that of
  // the file's own container, fs0.
  const Fid primary = cluster_.WriteFile("/f", "start", {.chunkSize = kChunk});
  cluster_.WriteAt("/f", 100'000, "first chunk");
  cluster_.WriteAt("/f", 2 * kChunk, "after a hole");
  const std::vector<Fid> chunks = cluster_.ChunksOf("/f");
  cluster_.MoveContainer(primary.cid, {0});
  cluster_.MoveContainer(chunks.at(0).cid, {1});
  cluster_.MoveContainer(chunks.at(2).cid, {2});

  const auto hostsOf = [&](const char* path, tOffset start, tOffset length) {
    char*** hosts = hdfsGetHosts(fs(), path, start, length);
    if (hosts == nullptr) return "errno " + std::to_string(errno);
    std::string text;
    // Both levels end in a null pointer: the list of chunks, and the list of hosts within each
    // chunk.
    for (char*** chunk = hosts; *chunk != nullptr; ++chunk, text += ';') {
      for (char** host = *chunk; *host != nullptr; ++host) text += *host;
    }
    hdfsFreeHosts(hosts);
    return text;
  };
  EXPECT_EQ(hostsOf("/f", 0, INT64_MAX), "fs1;fs0;fs2;");
  // Two bytes across a boundary, the last of chunk 1 and the first of chunk 2, name both chunks'
  // hosts.
  EXPECT_EQ(hostsOf("/f", 2 * kChunk - 1, 2), "fs0;fs2;");
  EXPECT_EQ(hostsOf("/", 0, 1), "fs0;");
  // "after a hole" is 12 bytes long, so this range starts exactly at the end of the file: null,
  // but with errno 0.
  EXPECT_EQ(hostsOf("/f", 2 * kChunk + 12, 1), "errno 0");
}

class TwoClustersTest : public HdfsTest {
 protected:
  TwoClustersTest() {
    other_.MakeDirectory("/far");
    cluster_.MakeSymlink("/link", "/vesk/c2/far");
  }

  // Built from cluster_, a member of the base class, so it is made after that one and destroyed
  // before it.
  Cluster other_{cluster_, {.name = "c2"}};
};

TEST_F(TwoClustersTest, FileBehindALinkLivesInTheOtherCluster) {
  // A decoy: if the client sent the caller's path to the second cluster without replacing /link by
  // /far, it would hit this file.
  other_.WriteFile("/link/new/f", "the same path, on the wrong side");
  const std::string data = RandomBytes(300'000);
  ASSERT_EQ(Put("/link/new/f", data), 0);
  EXPECT_TRUE(other_.ReadFile("/far/new/f") == data);
  EXPECT_TRUE(Get("/link/new/f") == data);

  EXPECT_EQ(hdfsCreateDirectory(fs(), "/link"), 0);
  EXPECT_EQ(hdfsCreateDirectory(fs(), "/link/made"), 0);
  EXPECT_EQ(hdfsRename(fs(), "/link/new/f", "/link"), 0);
  EXPECT_EQ(hdfsChmod(fs(), "/link/f", 0600), 0);
  EXPECT_EQ(hdfsDelete(fs(), "/link/new", 1), 0);
  // Entries are named by the path the caller used, through /link, and not by where they live in
  // the other cluster.
  EXPECT_THAT(List("/link"), ElementsAre("/link/f", "/link/made"));
  EXPECT_EQ(hdfsExists(fs(), "/link/f"), 0);
  EXPECT_EQ(hdfsExists2(fs(), "/link/f"), -1);

  EXPECT_EQ(other_.Stat("/far/f").mode, 0600U);
  EXPECT_THAT(other_.List("/link/new"), ElementsAre("f"));
  for (const FSProg procedure : {FileWriteProc, FileReadProc, PermissionProc}) {
    EXPECT_THAT(cluster_.Requests(procedure), IsEmpty()) << procedure;
  }
}

TEST_F(TwoClustersTest, EveryFormOfTargetIsFollowed) {
  other_.WriteFile("/far/a b", "there");
  cluster_.WriteFile("/near", "here");
  const std::string radi = "veskfs://127.0.1.1:" + std::to_string(other_.Radi().port());
  other_.MakeSymlink("/loop", "/vesk/c1/loop");
  cluster_.MakeSymlink("/loop", "/vesk/c2/loop");
  const struct {
    std::string target, rest, result;
  } cases[] = {
      {"/vesk/c2", "/far/a b", "there"},
      {"/vesk//c2/far/a b", "", "there"},
      {radi, "/far/a b", "there"},
      {radi + "/far/a b", "", "there"},
      {"veskfs:///vesk/c2/far", "/a b", "there"},
      {"veskfs:///near", "", "here"},
      {"/vesk/unknown/far", "/a b", "errno 136"},
      {"/loop", "", "errno " + std::to_string(ELOOP)},
  };
  for (const auto& link : cases) {
    const std::string path = "/l" + std::to_string(&link - cases);
    cluster_.MakeSymlink(path, link.target);
    EXPECT_EQ(Get(path + link.rest), link.result) << link.target;
  }
}

TEST_F(TwoClustersTest, RenameBetweenThemRemovesNothing) {
  cluster_.WriteFile("/f", "here");
  other_.WriteFile("/far/f", "there");
  EXPECT_ERRNO(hdfsRename(fs(), "/f", "/link/f"), -1, kErrCrossClusterSymlink);
  EXPECT_ERRNO(hdfsRename(fs(), "/f", "/link"), -1, kErrCrossClusterSymlink);
  EXPECT_ERRNO(hdfsRename(fs(), "/link/f", "/f"), -1, kErrCrossClusterSymlink);
  // Both paths lie in the second cluster, so this is an ordinary rename there; its missing source
  // must not cost /far/f.
  EXPECT_ERRNO(hdfsRename(fs(), "/link/missing", "/link/f"), -1, ENOENT);
  EXPECT_EQ(cluster_.ReadFile("/f"), "here");
  EXPECT_EQ(other_.ReadFile("/far/f"), "there");
}

}  // namespace
}  // namespace vesk::fs::test
