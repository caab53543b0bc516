// Names and attributes by fid.

#include <functional>
#include <future>

#include "fuse/fuse_fixture.h"
#include "rpc/rpc_binding.h"

// After the messages, whose accessors its macros would spoil.
#include <sys/sysmacros.h>

namespace vesk::fs::test {
namespace {

using FidNamesTest = FuseTest;

TEST_F(FidNamesTest, LookupDescribesTheObject) {
  cluster_.WriteFile("/f", std::string(513, 'x'),
                     {.mode = 04750, .uid = 7, .gid = 8, .mtimeMillis = 1'234'567});
  fuse_fid fid{};
  ASSERT_EQ(lookup_ll(fs_, &root_, "f", &fid, &attr_), 0);
  const struct stat& st = attr_.stbuf;
  EXPECT_EQ(std::tuple(st.st_mode, st.st_uid, st.st_gid, st.st_nlink),
            std::tuple(S_IFREG | 04750u, 7u, 8u, 1u));
  EXPECT_EQ(std::tuple(st.st_size, st.st_blocks, st.st_blksize), std::tuple(513, 2, 512));
  EXPECT_EQ(std::tuple(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), std::tuple(1234, 567'000'000));
  EXPECT_EQ(attr_.chunkSize, 1 << 20);

  EXPECT_EQ(getattrcache_ll(fs_, &fid, &attr_), 0);
  ASSERT_EQ(invalidate_inode(fs_, &fid, false), 0);
  EXPECT_EQ(getattrcache_ll(fs_, &fid, &attr_), 1);
  int mode = 0;
  ASSERT_EQ(inode_filetype_ll(fs_, &fid, &mode), 0);
  EXPECT_EQ(mode, 04750);

  fid.uniq = 0;
  ASSERT_EQ(getattr_ll(fs_, &fid, &attr_), 0);
  EXPECT_EQ(fid.uniq, FidOf("/f").uniq);
  EXPECT_EQ(lookup_ll(fs_, &root_, ".DFS_attributes", &fid, &attr_), ENOENT);
  EXPECT_EQ(getattrpath_ll(fs_, "/f", &fid, &attr_), EINVAL);
}

TEST_F(FidNamesTest, InodeNumbersPackTheFid) {
  const struct {
    fuse_fid fid;
    int code;
    ino_t number;
  } cases[] = {{{1, 2, 3}, 0, 0x8000'0800'0001'0003},
               {{0xFFFF, 0xFFF'FFFF, 0x7FFF}, 0, 0x87FF'FFFF'FFFF'FFFF},
               {{1, 2, 0x8000}, 0, 0x1000'0002},
               {{0x1'0000, 2, 3}, 0, 0x1000'0000'0002},
               {{1, 0x1000'0000, 3}, ENOENT, 0},
               {{0x8000'0000, 2, 3}, ENOENT, 0}};
  for (const auto& [fid, code, number] : cases) {
    attr_ = {};
    EXPECT_EQ(dfs_getattr_ll(fs_, &root_, fid, &attr_), code);
    EXPECT_EQ(attr_.stbuf.st_ino, number);
  }
}

TEST_F(FidNamesTest, EveryDirectoryHasAnAttributesFile) {
  cluster_.MakeDirectory("/d",
                         {.mode = 01755, .uid = 7, .chunkSize = 1 << 28, .compressor = FCT_LZ4});
  fuse_fid directory = FidOf("/d");
  fuse_fid first{};
  fuse_fid second{};
  ASSERT_EQ(lookup_ll(fs_, &directory, ".dfs_attributes", &first, &attr_), 0);
  const struct stat& st = attr_.stbuf;
  EXPECT_EQ(std::tuple(st.st_mode, st.st_uid, st.st_size, st.st_blocks, st.st_mtime),
            std::tuple(S_IFREG | 0644u, 7u, 37, 1, 1454911765));
  attr_.canCompress = false;
  EXPECT_EQ(dfs_attr_get_size(&attr_), 38);

  ASSERT_EQ(lookup_ll(fs_, &directory, ".dfs_attributes", &second, nullptr), 0);
  EXPECT_EQ(std::tuple(second.cid, second.cinum, second.uniq),
            std::tuple(2044u, first.cinum + 1, 0xC0FFEEu));
}

TEST_F(FidNamesTest, CreateMakesEveryKindOfNodeAndTellsWhenTheNameIsTaken) {
  dev_t device = makedev(4100, 300);
  fuse_fid fid{};
  for (const mode_t type : {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK}) {
    const std::string name = std::to_string(type);
    const auto create = [&](fuse_file_attr* attr) {
      return create_ll(fs_, &root_, name.c_str(), 0, 022, type | 0666, nullptr, &device, &fid,
                       attr);
    };
    attr_ = {};
    ASSERT_EQ(create(&attr_), 0) << name;
    EXPECT_EQ(attr_.stbuf.st_mode, type | 0644);
    EXPECT_EQ(attr_.stbuf.st_rdev, type == S_IFCHR || type == S_IFBLK ? device : 0);
    EXPECT_EQ(fid.cinum, FidOf("/" + name).cinum);
    EXPECT_ERRNO(create(nullptr), EEXIST, EEXIST);
    EXPECT_EQ(create(&attr_), type == S_IFREG ? 0 : EEXIST);
  }
}

TEST_F(FidNamesTest, DirectoriesAndLinksAreMadeMovedAndRemoved) {
  fuse_fid directory{};
  fuse_fid link{};
  ASSERT_EQ(mkdir_ll(fs_, &root_, "d", 0, 0750, true, &directory, &attr_), 0);
  EXPECT_EQ(attr_.stbuf.st_mode, S_IFDIR | 0750u);
  EXPECT_EQ(mkdir_ll(fs_, &root_, "d", 0, 0750, true, &link, &attr_), EEXIST);
  ASSERT_EQ(symlink_ll(fs_, "../target", &root_, "l", 0, &link, &attr_), 0);
  EXPECT_TRUE(S_ISLNK(attr_.stbuf.st_mode));
  ASSERT_EQ(rename_ll(fs_, &root_, "l", &directory, nullptr), 0);
  EXPECT_EQ(cluster_.Stat("/d/l").target, "../target");

  cluster_.MakeDirectoryInNewContainer("/far");
  fuse_fid far = FidOf("/far");
  EXPECT_EQ(link_ll(fs_, &link, &far, "x", &attr_), EXDEV);
  EXPECT_EQ(cluster_.Count(HardLinkProc), 0u);
  EXPECT_EQ(rmdir_ll(fs_, &root_, "far"), 0);

  Create("f");
  EXPECT_EQ(remove_ll(fs_, &root_, "f", nullptr, false), 0);
  EXPECT_EQ(remove_ll(fs_, &root_, "d", &directory, false), ENOTEMPTY);
  EXPECT_EQ(remove_ll(fs_, &root_, "d", &directory, true), 0);
  EXPECT_THAT(cluster_.List("/"), testing::IsEmpty());
}

// The server answers a removal or a rename of a name that is not there, and the answer is lost;
// the copy sent again finds the name missing too. Without the fid that the name held, nothing shows
// that the first try removed or moved anything, and a target that stood before is no proof: the
// call is not told done.
TEST_F(FidNamesTest, ARemovalOrRenameOfAMissingNameWhoseReplyIsLostIsNotToldDone) {
  cluster_.WriteFile("/to", "older");
  {
    Fault dropped = cluster_.DropNextReply(UnlinkProc);
    EXPECT_NE(unlink_ll(fs_, &root_, "never"), 0);
    EXPECT_EQ(dropped.hits(), 1);
  }
  {
    Fault dropped = cluster_.DropNextReply(RenameProc);
    EXPECT_NE(rename_ll(fs_, &root_, "never", &root_, "to"), 0);
    EXPECT_EQ(dropped.hits(), 1);
  }
  EXPECT_EQ(cluster_.ReadFile("/to"), "older");
}

// The server moves the entry or makes the link, and its reply is lost; the copy finds the source
// gone or the name taken, and the lookup that would tell whether the lost try did it fails. That
// proves nothing either way: the call is not told ENOENT or EEXIST.
TEST_F(FidNamesTest, AChangeDoneWithoutAReplyIsNotToldItsCopysAnswerWhenTheNameCannotBeLookedUp) {
  fuse_fid linked = Create("linked");
  cluster_.WriteFile("/from", "moved");
  const struct {
    const char* name;
    Procedure procedure;
    std::function<int()> call;
    std::function<void()> check;
  } cases[] = {
      {"rename", RenameProc, [&] { return rename_ll(fs_, &root_, "from", &root_, "to"); },
       [&] { EXPECT_EQ(cluster_.ReadFile("/to"), "moved"); }},
      {"hard link", HardLinkProc, [&] { return link_ll(fs_, &linked, &root_, "link", &attr_); },
       [&] { EXPECT_EQ(cluster_.FidOf("/link"), cluster_.FidOf("/linked")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault dropped = cluster_.DropNextReply(c.procedure);
    Fault unread = cluster_.FailNext(PathWalkPlusProc, EIO, 1);
    EXPECT_EQ(c.call(), ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_EQ(unread.hits(), 1);
    c.check();
    cluster_.ClearFaults();
  }
}

// The server makes the link or the directory, or removes the attribute, and its reply is lost. The
// copy sent again answers EEXIST or ENODATA for what the lost try did, which may have been this
// call's own: the call ends ETIMEDOUT, its outcome not known, rather than with that answer.
TEST_F(FidNamesTest, ALinkDirectoryOrAttributesRemovalWhoseReplyIsLostIsNotToldTakenOrMissing) {
  {
    Fault dropped = cluster_.DropNextReply(SymlinkProc);
    EXPECT_EQ(symlink_ll(fs_, "target", &root_, "l", 0, nullptr, nullptr), ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_TRUE(cluster_.Exists("/l"));
  }
  {
    fuse_fid dir{};
    EXPECT_EQ(mkdir_ll(fs_, &root_, "before", 0, 0755, false, &dir, &attr_), 0);
    EXPECT_EQ(mkdir_ll(fs_, &root_, "before", 0, 0755, false, &dir, &attr_), EEXIST);
    Fault dropped = cluster_.DropNextReply(MkdirSUProc);
    EXPECT_EQ(mkdir_ll(fs_, &root_, "d", 0, 0755, false, &dir, &attr_), ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_TRUE(cluster_.Exists("/d"));
  }
  fuse_fid fid = Create("f");
  ASSERT_EQ(setxattr_ll(fs_, &fid, "user.a", "v", 1), 0);
  {
    Fault dropped = cluster_.DropNextReply(RemoveXAttrProc);
    EXPECT_EQ(removexattr_ll(fs_, &fid, "user.a"), ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    int length = 0;
    EXPECT_EQ(getxattr_ll(fs_, &fid, "user.a", nullptr, &length, 0, false), ENODATA);
  }
}

// The first try makes the name and its reply is held past the time-out; another writer puts a file
// of its own there before the copy, which is answered EEXIST. That answer may be about this call's
// own name, changed since: the call is not told made, nor taken.
TEST_F(FidNamesTest, ANameMadeAndReplacedBeforeItsCopyIsNotToldMadeOrTaken) {
  fuse_fid source = Create("source");
  const struct {
    const char* name;
    Procedure procedure;
    std::function<int()> call;
  } cases[] = {
      {"described", CreateProc,
       [&] {
         fuse_fid fid{};
         return create_ll(fs_, &root_, "described", O_CREAT | O_EXCL | O_WRONLY, 0, S_IFREG | 0644,
                          nullptr, nullptr, &fid, &attr_);
       }},
      {"bare", CreateProc,
       [&] {
         fuse_fid fid{};
         return create_ll(fs_, &root_, "bare", O_CREAT | O_EXCL, 0, S_IFREG | 0644, nullptr,
                          nullptr, &fid, nullptr);
       }},
      {"linked", HardLinkProc, [&] { return link_ll(fs_, &source, &root_, "linked", &attr_); }},
  };
  const int timeout = RpcBinding::timeoutSeconds_.exchange(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::string(c.name);
    Fault held = cluster_.HoldNextReply(c.procedure);
    auto made = std::async(std::launch::async, c.call);
    held.AwaitHits();
    cluster_.Remove(path);
    cluster_.WriteFile(path, "x");
    EXPECT_EQ(made.get(), ETIMEDOUT);
    held.Release();
    EXPECT_EQ(cluster_.ReadFile(path), "x");
  }
  RpcBinding::timeoutSeconds_ = timeout;

  // Without a lost reply, a name that is taken is what an exclusive create is refused for.
  fuse_fid fid{};
  EXPECT_EQ(create_ll(fs_, &root_, "bare", O_CREAT | O_EXCL, 0, S_IFREG | 0644, nullptr, nullptr,
                      &fid, &attr_),
            EEXIST);
}

TEST_F(FidNamesTest, TablesPassForSymbolicLinks) {
  const Fid table = cluster_.MakeTable("/t");
  cluster_.MakeSymlink("/l", "text");
  const std::pair<const char*, std::string> cases[] = {
      {"l", "text"},
      {"t", "vesk::table::" + std::to_string(table.cid) + "." + std::to_string(table.cinum) + "." +
                std::to_string(table.uniq)}};
  for (const auto& [name, expected] : cases) {
    fuse_fid fid{};
    ASSERT_EQ(lookup_ll(fs_, &root_, name, &fid, &attr_), 0);
    EXPECT_TRUE(S_ISLNK(attr_.stbuf.st_mode));
    char* text = readlink_ll(fs_, &fid);
    EXPECT_STREQ(text, expected.c_str());
    free(text);
  }
  EXPECT_ERRNO(readlink_ll(fs_, &root_), nullptr, EINVAL);
}

TEST_F(FidNamesTest, SetattrChangesOnlyWhatItsMaskSelects) {
  fuse_fid fid = Create("f");
  fuse_file_attr wanted{.stbuf = {.st_mode = 0600, .st_uid = 9, .st_size = 5}};
  wanted.stbuf.st_mtim = {10, 999'999'999};
  ASSERT_EQ(setattr_ll(fs_, &fid, SATruncateBit, &wanted, 0, nullptr, true), 0);
  ASSERT_EQ(setattr_ll(fs_, &fid, SAModeBit | SAMtimeBit, &wanted, 0, &attr_, true), 0);
  EXPECT_EQ(attr_.stbuf.st_mode, S_IFREG | 0600u);
  const Entry entry = cluster_.Stat("/f");
  EXPECT_EQ(std::tuple(entry.size, entry.mtimeMillis, entry.uid), std::tuple(5u, 10'000u, kOwner));
  EXPECT_EQ(setattr_ll(fs_, &fid, SAUserBit, &wanted, 0, &attr_, true), EPERM);
}

TEST_F(FidNamesTest, SetattrRefusesATimeThatTheWireCannotHold) {
  fuse_fid fid = Create("f");
  const struct {
    int mask;
    time_t seconds;
    int code;
  } cases[] = {{SAMtimeBit, time_t{1} << 32, EINVAL},    {SAAtimeBit, time_t{1} << 32, EINVAL},
               {SAMtimeBit | SAAtimeBit, -1, EINVAL},    {SAAtimeBit, -(time_t{1} << 32), EINVAL},
               {SAMtimeBit | SAAtimeBit, UINT32_MAX, 0}, {SAMtimeBit | SAAtimeBit, 0, 0}};
  for (const auto& [mask, seconds, code] : cases) {
    SCOPED_TRACE(seconds);
    cluster_.SetAttributes("/f", {.atimeMillis = 7'000, .mtimeMillis = 7'000});
    fuse_file_attr wanted{};
    wanted.stbuf.st_atim.tv_sec = wanted.stbuf.st_mtim.tv_sec = seconds;
    ASSERT_EQ(setattr_ll(fs_, &fid, mask, &wanted, 0, &attr_, true), code);
    const uint64_t stored = code == 0 ? uint64_t(seconds) * 1000 : 7'000;
    const Entry entry = cluster_.Stat("/f");
    EXPECT_EQ(entry.mtimeMillis, mask & SAMtimeBit ? stored : 7'000);
    EXPECT_EQ(entry.atimeMillis, mask & SAAtimeBit ? stored : 7'000);
  }
}

TEST_F(FidNamesTest, ExtendedAttributesReportTheirWholeLengthWhateverTheRoom) {
  using namespace std::string_literals;
  fuse_fid fid = Create("f");
  for (const char* name : {"user.a", "user.bbb", "user.c"}) {
    ASSERT_EQ(setxattr_ll(fs_, &fid, name, "v\0w", 3), 0);
  }
  const struct {
    const char* name;  // Null for the list.
    size_t size;
    int length;
    std::string bytes;  // Empty when nothing is allocated.
  } cases[] = {{"user.a", 0, 3, ""},
               {"user.a", 2, 3, ""},
               {"user.a", 3, 3, "v\0w"s},
               {nullptr, 0, 23, ""},
               {nullptr, 14, 23, "user.a\0user.c\0"s},
               {nullptr, 23, 23, "user.a\0user.bbb\0user.c\0"s}};
  for (const auto& [name, size, length, bytes] : cases) {
    char* value = nullptr;
    int valueLength = -1;
    ASSERT_EQ(getxattr_ll(fs_, &fid, name, &value, &valueLength, size, name == nullptr), 0);
    EXPECT_EQ(valueLength, length);
    EXPECT_EQ(value != nullptr ? std::string(value, size) : "", bytes);
    free(value);
  }

  int length = 0;
  EXPECT_EQ(removexattr_ll(fs_, &fid, "user.a"), 0);
  for (const char* missing : {"user.a", "ace"}) {
    EXPECT_EQ(getxattr_ll(fs_, &fid, missing, nullptr, &length, 0, false), ENODATA);
    EXPECT_EQ(removexattr_ll(fs_, &fid, missing), ENODATA);
  }
}

}  // namespace
}  // namespace vesk::fs::test
