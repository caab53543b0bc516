// Files by fid: opening, data, and removal while open.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fuse/fuse_fixture.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Drives open files by fid through the calls a FUSE daemon makes, against a test cluster whose
// requests can be counted, held, failed or left unanswered. A test makes or finds a file, opens it
// through the fixture, moves data or names under it, then checks both what the caller is told and
// what the cluster stores. Holding a request fixes the order of two threads, so races are staged
// rather than hoped for. Callbacks are plain function pointers, so the state they share with a
// test is static.
class FidFilesTest : public FuseTest {
 protected:
  // A file of 1 MiB, open for reading ahead between the daemon's callbacks.
  hdfsFile OpenWithCallbacks(void (*lock)(uint64_t), void (*unlock)(uint64_t)) {
    cluster_.WriteFile("/f", RandomBytes(1 << 20));
    fuse_fid fid = FidOf("/f");
    // The last argument, 7, is what the library hands to both callbacks each time it calls them.
    return open_ll(fs_, &fid, O_RDWR, 0, lock, unlock, 7);
  }
};

TEST_F(FidFilesTest, AFileRemovedWhileOpenIsHiddenReadableAndGoneAtTheLastClose) {
  // Longer than the cluster's chunk of 1 MiB, so the data runs into a second chunk.
  const std::string data = RandomBytes(1'300'000);
  fuse_fid fid = Create("f");
  hdfsFile writer = Open(fid, O_RDWR);
  hdfsFile reader = Open(fid, O_RDONLY);
  Write(writer, 0, data);
  // Nothing has been flushed yet: a read through the same handle has to see the bytes just
  // written.
  EXPECT_TRUE(Read(writer, 0, data.size()).bytes == data);

  // Two handles are open, so the removal renames the file to ".fusef" instead of unlinking it.
  // Closing one handle must change nothing; closing the second unlinks the hidden name.
  ASSERT_EQ(remove_ll(fs_, &root_, "f", &fid, false), 0);
  EXPECT_THAT(cluster_.List("/"), ElementsAre(".fusef"));
  Close(writer);
  // Asks for 5 bytes more than remain after offset 5, so the read comes back short, ending where
  // the file ends.
  EXPECT_TRUE(Read(reader, 5, data.size()).bytes == data.substr(5));
  EXPECT_THAT(cluster_.List("/"), ElementsAre(".fusef"));
  Close(reader);
  EXPECT_THAT(cluster_.List("/"), IsEmpty());
}

TEST_F(FidFilesTest, AHiddenFileOpenedAgainIsUnlinkedOnceEvenFromAnotherThreadsFlush) {
  // With the prefix ".fuse" the hidden name is 250 + 5 = 255 bytes, the usual limit for one name.
  const std::string name(250, 'n');
  fuse_fid fid = Create(name.c_str());
  hdfsFile first = Open(fid, O_WRONLY);
  bool canDelete = true;
  ASSERT_EQ(mark_delete(fs_, &fid, &root_, &canDelete), 0);
  EXPECT_FALSE(canDelete);
  ASSERT_EQ(make_hidden(fs_, &root_, name.c_str()), 0);
  // Opened by fid, since the old name is gone. This handle alone keeps the hidden file once the
  // first is closed.
  hdfsFile second = Open(fid, O_WRONLY);
  Close(first);

  Write(second, 0, "data");
  Fault gate = cluster_.HoldNext(FileWriteProc);
  std::thread flusher([&] { EXPECT_EQ(flush_ino_ll(fs_, &fid), 0); });
  gate.AwaitHits();
  // Without a flush the close returns while the write is still held at the server. The file is
  // still in use by that write and the flusher, so no unlink may have been sent yet.
  EXPECT_EQ(closefile_ll(fs_, second, /*flush=*/false), 0);
  EXPECT_EQ(cluster_.Count(UnlinkProc), 0u);
  gate.Release();
  flusher.join();

  // The unlink comes only after the held write has ended, and is polled for since no call here
  // returns its result.
  EXPECT_TRUE(WaitFor([&] { return cluster_.List("/").empty(); }));
  ASSERT_EQ(cluster_.Count(UnlinkProc), 1u);
  EXPECT_EQ(cluster_.Last<UnlinkRequest>(UnlinkProc).name(), ".fuse" + name);
}

TEST_F(FidFilesTest, HidingDestroysNoOtherFile) {
  std::vector<hdfsFile> files;
  // Both files are created as "tmp", and the first is still open under its hidden name when the
  // second is hidden. The second needs a different hidden name, or its rename would replace the
  // first and lose its data.
  for (const char* text : {"first", "second"}) {
    fuse_fid fid = Create("tmp");
    files.push_back(Open(fid, O_RDWR));
    Write(files.back(), 0, text);
    ASSERT_EQ(remove_ll(fs_, &root_, "tmp", &fid, false), 0);
  }
  EXPECT_EQ(Read(files[0], 0, 100).bytes, "first");
  Close(files[0]);
  EXPECT_EQ(Read(files[1], 0, 100).bytes, "second");
  Close(files[1]);
  EXPECT_THAT(cluster_.List("/"), IsEmpty());
}

TEST_F(FidFilesTest, OnlyTheLastNameOfAnOpenFileIsHidden) {
  fuse_fid fid = Create("a");
  hdfsFile file = Open(fid, O_RDWR);
  Write(file, 0, "buffered");
  ASSERT_EQ(link_ll(fs_, &fid, &root_, "b", &attr_), 0);
  EXPECT_EQ(attr_.stbuf.st_nlink, 2u);
  // The 8 bytes of "buffered" count in the size although no flush has been asked for.
  EXPECT_EQ(attr_.stbuf.st_size, 8);
  // The file still has the name "b", so "a" is simply removed. Nothing is marked for deletion, and
  // the close leaves the file under its remaining name.
  ASSERT_EQ(remove_ll(fs_, &root_, "a", &fid, false), 0);
  ASSERT_EQ(rename_ll(fs_, &root_, "b", &root_, "c"), 0);
  Close(file);
  EXPECT_THAT(cluster_.List("/"), ElementsAre("c"));
}

TEST_F(FidFilesTest, AFileThatCouldNotBeHiddenOrIsNotOursToRemoveSurvivesItsClose) {
  fuse_fid fid = Create("f");
  hdfsFile file = Open(fid, O_RDONLY);
  // Hiding is a rename, so failing that makes the removal fail. The file must then not stay
  // marked, or the close below would unlink a file whose removal was reported as refused.
  cluster_.FailNext(RenameProc, EACCES);
  EXPECT_EQ(remove_ll(fs_, &root_, "f", &fid, false), EACCES);
  Close(file);

  file = Open(fid, O_RDONLY);
  // Once the handle is set not to be primary, the secondary unlink must leave no unlink for the
  // close to send.
  ASSERT_EQ(set_primary_ll(fs_, file, 0), 0);
  ASSERT_EQ(unlink_ll_secondary(fs_, &root_, &fid), 0);
  Close(file);
  EXPECT_EQ(cluster_.Count(UnlinkProc), 0u);

  bool canDelete = false;
  ASSERT_EQ(mark_delete(fs_, &fid, &root_, &canDelete), 0);
  EXPECT_TRUE(canDelete);  // So neither has left a reference behind.
  EXPECT_EQ(unlink_ll(fs_, &root_, "f"), 0);
}

TEST_F(FidFilesTest, ASecondUserIsKeptOutOfAPrivateFile) {
  fuse_fid fid = Create("private", 0600);
  EXPECT_EQ(cluster_.Stat("/private").uid, kOwner);
  EXPECT_EQ(access_ll(fs_, &fid, R_OK | W_OK, false), 0);
  EXPECT_EQ(access_ll(fs_, &fid, X_OK, false), EACCES);

  ActAs(kStranger);
  EXPECT_EQ(access_ll(fs_, &fid, R_OK, false), EACCES);
  // F_OK asks only whether the file exists, which mode 0600 does not hide.
  EXPECT_EQ(access_ll(fs_, &fid, F_OK, false), 0);
  for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    EXPECT_ERRNO(Open(fid, flags), nullptr, EACCES);
    EXPECT_ERRNO(fuseOpenFile(fs_, "/private", flags, 0, 0), nullptr, EACCES);
    EXPECT_ERRNO(fuseCreateFile(fs_, "/private", flags | O_CREAT, 0, 0666), nullptr, EACCES);
  }
  // A refused open must not keep a read-ahead session, or the few there are would run out.
  EXPECT_EQ(FreeSessions(), kSessions);
}

TEST_F(FidFilesTest, ARefusedOpenLeavesTheFileWhole) {
  // The acting user is not the owner, and 0622 gives everyone else write permission alone. Any
  // open that reads is therefore refused, and must be refused before O_TRUNC takes effect, while
  // O_WRONLY gets through.
  cluster_.WriteFile("/f", "text", {.mode = 0622, .uid = kStranger});
  EXPECT_ERRNO(Open(FidOf("/f"), O_RDWR | O_TRUNC), nullptr, EACCES);
  EXPECT_ERRNO(Open(FidOf("/f"), O_RDONLY | O_TRUNC), nullptr, EACCES);
  EXPECT_ERRNO(Open(root_, O_RDONLY), nullptr, EINVAL);
  // Here permission is granted but the truncation itself fails, and its error becomes the error of
  // the open.
  cluster_.FailNext(SetattrProc, EDQUOT);
  EXPECT_ERRNO(Open(FidOf("/f"), O_WRONLY | O_TRUNC), nullptr, EDQUOT);
  EXPECT_EQ(cluster_.ReadFile("/f"), "text");

  Close(Open(FidOf("/f"), O_WRONLY | O_TRUNC));
  EXPECT_EQ(cluster_.ReadFile("/f"), "");
}

TEST_F(FidFilesTest, ReadsBypassTheCacheWhenToldToOrWhenThereIsNone) {
  const std::string data = RandomBytes(100'000);
  cluster_.WriteFile("/f", data);
  const struct {
    int flags, dora, skipCache, direct;
  } cases[] = {{O_RDONLY, 0, 0, 0},
               {O_RDONLY, 0, 1, 1},
               {O_RDWR, 1, 0, 0},
               {O_RDWR, 1, 1, 1},
               {O_RDONLY | O_DIRECT, 0, 0, 1},
               {O_WRONLY, 0, 0, 1}};
  for (const auto& [flags, dora, skipCache, direct] : cases) {
    SCOPED_TRACE(testing::Message() << flags << " " << dora << " " << skipCache);
    hdfsFile file = Open(FidOf("/f"), flags);
    const ReadResult read = Read(file, 100, 131072, dora, skipCache);
    EXPECT_TRUE(read.bytes == data.substr(100));
    EXPECT_EQ(read.direct, direct);
    // Only 99,900 bytes follow offset 100, so this read reaches the end, yet eof is reported only
    // by the next one, which starts at the end.
    EXPECT_FALSE(read.eof);
    EXPECT_TRUE(Read(file, data.size(), 10, dora, skipCache).eof);
    Close(file);
    closeRASession();
  }
}

TEST_F(FidFilesTest, ReadAheadRunsBetweenTheDaemonsCallbacks) {
  static std::atomic<uint64_t> locked = 0;
  static std::atomic<uint64_t> unlocked = 0;
  const std::string data = RandomBytes(1 << 20);
  cluster_.WriteFile("/f", data);
  fuse_fid fid = FidOf("/f");
  hdfsFile file = open_ll(
      fs_, &fid, O_RDWR, 0, [](uint64_t arg) { locked += arg; },
      [](uint64_t arg) { unlocked += arg; }, 7);
  // The end is inclusive: bytes 0 to 524,287 in units of 256 KiB make two units. Each passes 7 to
  // both callbacks, so each sum ends at 14.
  fuseReadAhead(fs_, file, 0, (512 << 10) - 1, 256 << 10);
  ASSERT_TRUE(WaitFor([] { return unlocked == 14; }));
  EXPECT_EQ(locked, 14u);

  // Forgetting earlier requests makes the count below cover this read alone; zero means that
  // read-ahead had already cached the whole range.
  cluster_.ForgetRequests();
  EXPECT_TRUE(Read(file, 0, 512 << 10).bytes == data.substr(0, 512 << 10));
  EXPECT_EQ(cluster_.Count(FileReadProc), 0u);
  Close(file);
  // Closing the file does not give back its read-ahead session: one of the two is still taken.
  EXPECT_EQ(FreeSessions(), kSessions - 1);
}

// A unit of read-ahead takes the daemon's lock before it fetches, and its pages only then. A read
// or a close made while the daemon holds that lock, or a close from inside the callback that takes
// it, waits for no such unit: the unit gives the lock back afterwards and fetches nothing for the
// closed file.
TEST_F(FidFilesTest, NeitherAReadNorACloseWaitsForReadAheadThatWaitsOnTheDaemon) {
  static std::mutex daemonLock;
  static std::atomic<int> waiting = 0;
  static std::atomic<int> locked = 0;
  static std::atomic<int> unlocked = 0;
  hdfsFile file = OpenWithCallbacks(
      [](uint64_t) {
        // Counted before the lock is tried, so the test can tell that both units are blocked on
        // it.
        ++waiting;
        daemonLock.lock();
        ++locked;
      },
      [](uint64_t) {
        ++unlocked;
        daemonLock.unlock();
      });
  ASSERT_NE(file, nullptr);
  const std::string data = cluster_.ReadFile("/f");
  std::unique_lock held(daemonLock);
  fuseReadAhead(fs_, file, 0, (512 << 10) - 1, 256 << 10);
  ASSERT_TRUE(WaitFor([] { return waiting == 2; }));

  std::atomic<bool> read = false;
  std::thread reader([&] {
    EXPECT_TRUE(Read(file, 100'000, 8192).bytes == data.substr(100'000, 8192));
    read = true;
  });
  // A bounded wait, not a join, turns a read that hangs into a failure instead of a stuck test.
  EXPECT_TRUE(WaitFor([&] { return read.load(); }, std::chrono::seconds(10)));
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    reader.join();
    // Drops the reader's own fetches, so that the final count shows only what the units fetched
    // after the close began.
    cluster_.ForgetRequests();
    EXPECT_EQ(closefile_ll(fs_, file, true), 0);
    closed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }, std::chrono::seconds(10)))
      << "read-ahead locks " << locked << ", unlocks " << unlocked;
  // Released before the join, so even a close that did wait for the units can finish.
  held.unlock();
  closer.join();
  EXPECT_TRUE(WaitFor([] { return unlocked == 2; }));
  EXPECT_EQ(locked, 2);
  EXPECT_EQ(cluster_.Count(FileReadProc), 0u);
  closeRASession();
}

TEST_F(FidFilesTest, AFileClosedFromItsOwnReadAheadCallbackIsClosedWhole) {
  static std::atomic<hdfsFile> toClose = nullptr;
  static std::atomic<int> result = -2;
  static std::atomic<int> locked = 0;
  static std::atomic<int> unlocked = 0;
  hdfsFile file = OpenWithCallbacks(
      [](uint64_t) {
        ++locked;
        // The exchange hands the handle to one unit only, so the two callbacks cannot both close
        // it.
        if (hdfsFile f = toClose.exchange(nullptr)) result = closefile_ll(fs_, f, true);
      },
      [](uint64_t) { ++unlocked; });
  ASSERT_NE(file, nullptr);
  // Set before read-ahead starts, because a callback may run at once.
  toClose = file;
  fuseReadAhead(fs_, file, 0, (512 << 10) - 1, 256 << 10);
  ASSERT_TRUE(WaitFor([] { return result != -2; }, std::chrono::seconds(10)));
  EXPECT_EQ(result, 0);
  // The other unit is turned away before its callbacks, unless it had called them already.
  EXPECT_TRUE(WaitFor([] { return unlocked == locked; }));
  EXPECT_ERRNO(closefile_ll(fs_, file, true), -1, EINVAL);
  closeRASession();
}

// The daemon gives pages back as they were lent, once each, in the list that the read filled: a
// list or a count that matches no loan of the file is refused with EINVAL, and the file reads on.
TEST_F(FidFilesTest, PagesAreTakenBackOnlyAsTheyWereLent) {
  const std::string data = RandomBytes(100'000);
  cluster_.WriteFile("/f", data);
  cluster_.WriteFile("/g", data);
  hdfsFile file = Open(FidOf("/f"), O_RDONLY);
  hdfsFile other = Open(FidOf("/g"), O_RDONLY);
  alignas(64) static void* madeUp[8] = {};
  constexpr uint32_t kLength = 3 * 8192 - 200;  // At 100, the range touches 3 blocks.

  for (const int direct : {0, 1}) {
    SCOPED_TRACE(direct);
    std::vector<void*> pages(3);
    iovec iov[3];
    int count = 0;
    int pread = -1;
    bool eof = false;
    ASSERT_EQ(read_ll(fs_, file, iov, &count, 100, kLength, &eof, pages.data(), &pread, 0, direct),
              tSize{kLength});
    // The range ends at 100 + 24,376 = 24,476, inside the third block of 8192 bytes.
    ASSERT_EQ(count, 3);
    ASSERT_EQ(pread, direct);
    const std::vector<void*> copy = pages;

    const struct {
      hdfsFile file;
      void** list;
      int count;
    } wrong[] = {{file, pages.data(), count + 3},
                 {file, pages.data(), count - 1},
                 {file, pages.data() + 1, count - 1},
                 {other, pages.data(), count},
                 {file, madeUp, 1}};
    for (const auto& [to, list, n] : wrong) {
      // release_pages returns nothing, so errno is the only sign of a refusal and has to be
      // cleared first.
      errno = 0;
      release_pages(to, list, n, pread);
      EXPECT_EQ(errno, EINVAL) << n;
    }
    errno = 0;
    // The true list still works after five refusals, so none of them ended the loan.
    release_pages(file, pages.data(), count, pread);
    EXPECT_EQ(errno, 0);
    std::vector<void*> again = copy;
    release_pages(file, again.data(), count, pread);
    EXPECT_EQ(errno, EINVAL);

    // The same pages lent again, into the same list: a saved copy is still no loan.
    ASSERT_EQ(read_ll(fs_, file, iov, &count, 100, kLength, &eof, pages.data(), &pread, 0, direct),
              tSize{kLength});
    again = copy;
    release_pages(file, again.data(), count, pread);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    release_pages(file, pages.data(), count, pread);
    EXPECT_EQ(errno, 0);
  }
  EXPECT_TRUE(Read(file, 0, 100'000).bytes == data);
  Close(file);
  Close(other);
}

TEST_F(FidFilesTest, BufferedWritesCountInTheSizeAndTheirFailureReachesTheFlush) {
  fuse_fid fid = Create("f");
  hdfsFile file = Open(fid, O_WRONLY);
  // Holding the write keeps the data pending, so the size of 10 + 5 = 15 can only come from
  // counting the buffer.
  Fault gate = cluster_.HoldNext(FileWriteProc);
  Write(file, 10, "12345");
  EXPECT_EQ(inode_has_pending_bufs(fs_, &fid), 1);
  ASSERT_EQ(getattr_by_name_ll(fs_, &root_, "f", &attr_), 0);
  EXPECT_EQ(attr_.stbuf.st_size, 15);
  gate.Release();
  EXPECT_EQ(flush_ll(fs_, file), 0);
  EXPECT_EQ(inode_has_pending_bufs(fs_, &fid), 0);

  cluster_.FailNext(FileWriteProc, EDQUOT);
  // The write is accepted into the buffer and succeeds; the server's error surfaces at the flush,
  // and the close afterwards reports success.
  Write(file, 0, "lost");
  EXPECT_ERRNO(flush_ll(fs_, file), EDQUOT, EDQUOT);
  Close(file);
}

TEST_F(FidFilesTest, AReplyThatAWriteHasOvertakenDoesNotShrinkTheFile) {
  fuse_fid fid = Create("f");
  hdfsFile file = Open(fid, O_RDWR);
  const std::pair<FSProg, std::function<void()>> askers[] = {
      {PathWalkPlusProc, [&] { getattr_by_name_ll(fs_, &root_, "f", &attr_); }},
      {GetattrProc, [&] { Close(Open(fid, O_RDONLY)); }}};
  uint64_t size = 0;
  for (const auto& [procedure, ask] : askers) {
    Fault gate = cluster_.HoldNextReply(procedure);
    std::thread asker(ask);
    // The server has now answered with the size from before the write. In the second round that
    // reply says 4 while the file has grown to 8, and applying it late would shrink the file.
    gate.AwaitHits();
    Write(file, size, "more");
    size += 4;
    EXPECT_EQ(flush_ll(fs_, file), 0);
    gate.Release();
    asker.join();
    EXPECT_EQ(fuseGetFileSize(fs_, file), size);
  }

  // The opposite case: no write overlaps this request, so a smaller size from the server is
  // believed.
  cluster_.SetAttributes("/f", {.size = 1});
  ASSERT_EQ(getattr_by_name_ll(fs_, &root_, "f", &attr_), 0);
  EXPECT_EQ(attr_.stbuf.st_size, 1);
  Close(file);
}

TEST_F(FidFilesTest, SecondaryCallsShowWhatAnotherInstanceHasDone) {
  cluster_.WriteFile("/f", "0000");
  fuse_fid fid = FidOf("/f");
  hdfsFile file = Open(fid, O_RDONLY);
  struct stat changed = {.st_size = 2};
  const std::function<int()> calls[] = {
      [&] { return flush_ll_secondary(fs_, &fid, 0); },
      [&] { return setattr_ll_secondary(fs_, &fid, SAModeBit, &changed); },
      [&] { return fuseIncrVersion(fs_, file, 0); }};
  std::string text = "0000";
  for (const auto& call : calls) {
    EXPECT_EQ(Read(file, 0, 10).bytes, text);
    // The text goes from "0000" to "1000", "2000" and "3000", changed behind the client's back.
    // Each read at the top of the loop would return the older text had the previous call not
    // dropped the cached data.
    ++text[0];
    cluster_.WriteAt("/f", 0, text);
    EXPECT_EQ(call(), 0);
  }
  EXPECT_EQ(Read(file, 0, 10).bytes, text);

  EXPECT_EQ(setattr_ll_secondary(fs_, &fid, SATruncateBit, &changed), 0);
  // Setting the size here only raises it: 1 leaves the 2 in place, while 9 takes effect. None of
  // it is sent to the server.
  EXPECT_EQ(fuseSetFileSize(fs_, file, 1), 0);
  EXPECT_EQ(fuseGetFileSize(fs_, file), 2u);
  EXPECT_EQ(fuseSetFileSize(fs_, file, 9), 0);
  EXPECT_EQ(fuseGetFileSize(fs_, file), 9u);
  EXPECT_EQ(cluster_.Count(SetattrProc), 0u);
  Close(file);
}

}  // namespace
}  // namespace vesk::fs::test
