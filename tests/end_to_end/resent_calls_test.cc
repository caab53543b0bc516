// A call sent again after its reply did not come takes effect once, in its place: the first copy,
// held at the server past the call's time-out, is not carried out behind a later call.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "client/shmem.h"
#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "rpc/rpc_binding.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

class ResentCallsTest : public HdfsTest {
 protected:
  explicit ResentCallsTest(bool hardMount = true) : hardMount_(hardMount) {}

  void SetUp() override {
    // Over the network, where a call can time out; the shared-memory road never does.
    cluster_.WriteCoreSite(
        {{"fs.vesk.io.remoteonly", "true"}, {"fs.vesk.hardmount", hardMount_ ? "true" : "false"}});
    ASSERT_NE(fs(), nullptr);
    timeout_ = RpcBinding::timeoutSeconds_;
    RpcBinding::timeoutSeconds_ = 1;
  }
  void TearDown() override { RpcBinding::timeoutSeconds_ = timeout_; }

  // Writes `text` to a file opened with `flags`, flushing it before the close; 0 or errno.
  int WriteFlushed(const std::string& path, const std::string& text, int flags) {
    hdfsFile file = Open(path, flags);
    if (file == nullptr) return errno;
    const bool written = hdfsWrite(fs(), file, text.data(), static_cast<tSize>(text.size())) ==
                             static_cast<tSize>(text.size()) &&
                         hdfsFlush(fs(), file) == 0;
    const int err = written ? 0 : errno;
    return hdfsCloseFile(fs(), file) == 0 ? err : errno;
  }

  // Updates whose first try is carried out and loses its reply, while the copies sent after it are
  // answered with a status of the test's choosing.
  struct DoneUpdate {
    const char* name;
    Procedure procedure;
    std::function<int()> call;    // 0 or errno.
    std::function<void()> check;  // That the first try did the work.
  };
  std::vector<DoneUpdate> DoneUpdates(const std::string& dir) {
    cluster_.MakeDirectory(dir);
    cluster_.WriteFile(dir + "/from", "moved");
    cluster_.WriteFile(dir + "/gone", "x");
    cluster_.WriteFile(dir + "/linked", "l");
    cluster_.WriteFile(dir + "/mode", "m");
    const auto errnoOf = [](int result) { return result == 0 ? 0 : errno; };
    return {
        {"rename", RenameProc,
         [=, this] {
           return errnoOf(hdfsRename(fs(), (dir + "/from").c_str(), (dir + "/to").c_str()));
         },
         [=, this] {
           EXPECT_FALSE(cluster_.Exists(dir + "/from"));
           EXPECT_EQ(cluster_.ReadFile(dir + "/to"), "moved");
         }},
        {"delete", UnlinkProc,
         [=, this] { return errnoOf(hdfsDelete(fs(), (dir + "/gone").c_str(), 0)); },
         [=, this] { EXPECT_FALSE(cluster_.Exists(dir + "/gone")); }},
        {"hard link", HardLinkProc,
         [=, this] {
           return errnoOf(
               hdfsCreateHardlink(fs(), (dir + "/linked").c_str(), (dir + "/link").c_str()));
         },
         [=, this] { EXPECT_EQ(cluster_.FidOf(dir + "/link"), cluster_.FidOf(dir + "/linked")); }},
        {"exclusive create", CreateProc,
         [=, this] {
           hdfsFile file = Open(dir + "/new", O_WRONLY | O_CREAT | O_EXCL);
           if (file == nullptr) return errno;
           return errnoOf(hdfsCloseFile(fs(), file));
         },
         [=, this] { EXPECT_TRUE(cluster_.Exists(dir + "/new")); }},
        {"chmod", SetattrProc,
         [=, this] { return errnoOf(hdfsChmod(fs(), (dir + "/mode").c_str(), 0600)); },
         [=, this] { EXPECT_EQ(cluster_.Stat(dir + "/mode").mode & 07777, 0600u); }},
        {"mkdir", MkdirProc,
         [=, this] { return errnoOf(hdfsCreateDirectory(fs(), (dir + "/made").c_str())); },
         [=, this] { EXPECT_TRUE(cluster_.Exists(dir + "/made")); }},
    };
  }

  // The call ends with ETIMEDOUT: it may have been carried out, and it was.
  void ExpectOutcomeNotKnown(const DoneUpdate& update, int copiesAnswer) {
    SCOPED_TRACE(std::string(update.name) + ", copies answered " + std::to_string(copiesAnswer));
    Fault dropped = cluster_.DropNextReply(update.procedure);
    Fault answered = cluster_.FailNext(update.procedure, copiesAnswer, 20);
    EXPECT_EQ(update.call(), ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_GE(answered.hits(), 1);
    update.check();
    cluster_.ClearFaults();
  }

  // The first try of an exclusive create makes the file and its reply is held past the time-out;
  // another writer puts a byte in the file before the copy arrives, which is answered EEXIST for a
  // file no longer untouched. That EEXIST may be about the first try's own file: the create's
  // outcome is not known.
  void ExpectAnExclusiveCreateChangedBeforeItsCopyIsNotKnown() {
    Fault held = cluster_.HoldNextReply(CreateProc);
    auto created = std::async(std::launch::async, [this] {
      hdfsFile file = Open("/e", O_WRONLY | O_CREAT | O_EXCL);
      if (file == nullptr) return errno;
      hdfsCloseFile(fs(), file);
      return 0;
    });
    held.AwaitHits();
    cluster_.WriteFile("/e", "x");
    EXPECT_EQ(created.get(), ETIMEDOUT);
    EXPECT_GE(cluster_.Count(CreateProc), 2u);
    EXPECT_EQ(cluster_.ReadFile("/e"), "x");
    held.Release();
  }

  const bool hardMount_;
  int timeout_ = 0;
};

// A call whose first try was carried out without a reply is not told the failure of a copy: on a
// hard mount a copy answered with a status that ends the call (a stale handle, no space) ends it
// with ETIMEDOUT, its outcome not known.
TEST_F(ResentCallsTest, AnUpdateDoneWithoutAReplyIsNotToldItsCopysFailure) {
  for (const int status : {ESTALE, ENOSPC}) {
    const std::string dir = "/done-" + std::to_string(status);
    for (const DoneUpdate& update : DoneUpdates(dir)) ExpectOutcomeNotKnown(update, status);
  }
}

// The server writes the bytes and its reply is lost; the copy finds the file's fid stale. The write
// goes on to the fid that the file has now, and the bytes are there once. If that fails too, the
// write ends ETIMEDOUT, as the first try wrote the bytes.
TEST_F(ResentCallsTest, AWriteDoneWithoutAReplyWhoseCopyFindsItsFidStaleGoesOn) {
  const struct {
    int staleCopies;
    int result;
  } cases[] = {{1, 0}, {20, ETIMEDOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staleCopies);
    const std::string path = "/written-" + std::to_string(c.staleCopies);
    cluster_.WriteFile(path, "");
    Fault dropped = cluster_.DropNextReply(FileWriteProc);
    Fault stale = cluster_.FailNext(FileWriteProc, ESTALE, c.staleCopies);
    EXPECT_EQ(WriteFlushed(path, "bytes", O_WRONLY), c.result);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_GE(stale.hits(), 1);
    EXPECT_EQ(cluster_.ReadFile(path), "bytes");
    cluster_.ClearFaults();
  }
}

class SoftMountResentCallsTest : public ResentCallsTest {
 protected:
  SoftMountResentCallsTest() : ResentCallsTest(/*hardMount=*/false) {}
};

// On a soft mount the copies are asked to retry until the tries run out: the call is not told
// EAGAIN, as if nothing had been done.
TEST_F(SoftMountResentCallsTest, AnUpdateDoneWithoutAReplyIsNotToldEagainWhenItsTriesRunOut) {
  for (const DoneUpdate& update : DoneUpdates("/soft")) {
    ExpectOutcomeNotKnown(update, kErrServerRetry);
  }
}

TEST_F(ResentCallsTest, AnExclusiveCreateChangedBeforeItsCopyIsNotToldEexist) {
  ExpectAnExclusiveCreateChangedBeforeItsCopyIsNotKnown();
}

TEST_F(SoftMountResentCallsTest, AnExclusiveCreateChangedBeforeItsCopyIsNotToldEexist) {
  ExpectAnExclusiveCreateChangedBeforeItsCopyIsNotKnown();
}

TEST_F(ResentCallsTest, ACallHeldPastItsTimeoutDoesNotUndoALaterOne) {
  const std::string a(8 << 10, 'A'), b(100, 'B'), tail(50'000, 't');
  const struct {
    const char* name;
    Procedure procedure;
    std::function<void()> scene;
    std::function<int()> held, later;
    std::function<void()> check;
  } cases[] = {
      {"write, then the file emptied and written again", FileWriteProc, [] {},
       [&] { return WriteFlushed("/w", a, O_WRONLY); },
       [&] { return WriteFlushed("/w", b, O_WRONLY); },
       [&] { EXPECT_TRUE(cluster_.ReadFile("/w") == b); }},
      {"the truncate of an open for writing, then an append", SetattrProc,
       [&] { cluster_.WriteFile("/t", a); }, [&] { return WriteFlushed("/t", b, O_WRONLY); },
       [&] { return WriteFlushed("/t", tail, O_WRONLY | O_APPEND); },
       [&] { EXPECT_TRUE(cluster_.ReadFile("/t") == b + tail); }},
      {"delete, then the name made again", UnlinkProc, [&] { cluster_.WriteFile("/d", "old"); },
       [&] { return hdfsDelete(fs(), "/d", 0) == 0 ? 0 : errno; }, [&] { return Put("/d", "new"); },
       [&] { EXPECT_EQ(cluster_.ReadFile("/d"), "new"); }},
      {"rename, then the rename back", RenameProc, [&] { cluster_.WriteFile("/r1", "r"); },
       [&] { return hdfsRename(fs(), "/r1", "/r2") == 0 ? 0 : errno; },
       [&] { return hdfsRename(fs(), "/r2", "/r1") == 0 ? 0 : errno; },
       [&] {
         EXPECT_TRUE(cluster_.Exists("/r1"));
         EXPECT_FALSE(cluster_.Exists("/r2"));
       }},
      {"mkdir, then its delete", MkdirProc, [] {},
       [&] { return hdfsCreateDirectory(fs(), "/m") == 0 ? 0 : errno; },
       [&] { return hdfsDelete(fs(), "/m", 1) == 0 ? 0 : errno; },
       [&] { EXPECT_FALSE(cluster_.Exists("/m")); }},
      {"chmod, then another", SetattrProc, [&] { cluster_.WriteFile("/c", "c"); },
       [&] { return hdfsChmod(fs(), "/c", 0600) == 0 ? 0 : errno; },
       [&] { return hdfsChmod(fs(), "/c", 0644) == 0 ? 0 : errno; },
       [&] { EXPECT_EQ(cluster_.Stat("/c").mode & 07777, 0644u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.scene();
    Fault hold = cluster_.HoldNext(c.procedure);
    EXPECT_EQ(c.held(), 0);
    EXPECT_EQ(hold.hits(), 1);
    EXPECT_EQ(c.later(), 0);
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return hold.unsettled() == 0; }));
    c.check();
  }
}

// Writers, each on a file of its own, rewrite, append to and rename their files while calls of all
// kinds are held past their time-out and replies are held or lost. Each file ends as its writer's
// acknowledged changes, in their order, leave it: no copy given up lands late.
TEST_F(ResentCallsTest, WritersUnderHeldAndLostRepliesEndWithTheirLastAcknowledgedChanges) {
  constexpr int kWriters = 3;
  constexpr int kSteps = 14;
  const std::function<Fault()> faults[] = {
      [&] { return cluster_.HoldNext(FileWriteProc); },
      [&] { return cluster_.HoldNext(SetattrProc); },
      [&] { return cluster_.HoldNext(RenameProc); },
      [&] { return cluster_.HoldNextReply(FileWriteProc); },
      [&] { return cluster_.DropNextReply(FileWriteProc); },
      [&] { return cluster_.DropNextReply(RenameProc); },
      [&] { return cluster_.DropNextReply(SetattrProc); },
  };
  std::atomic<int> running = kWriters;
  int hits = 0;
  std::thread faulter([&] {
    for (size_t round = 0; running > 0; ++round) {
      Fault fault = faults[round % std::size(faults)]();
      // Past the call's time-out, then let go.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      fault.Release();
      hits += fault.hits();
    }
  });
  std::vector<std::string> expected(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string path = "/mw" + std::to_string(w);
      const std::string moved = path + ".moved";
      std::string& model = expected[w];
      for (int step = 0; step < kSteps; ++step) {
        const std::string text(1000 + 997 * step,
                               static_cast<char>('a' + (w * kSteps + step) % 26));
        switch (step % 3) {
          case 0:  // Emptied and written again.
            EXPECT_EQ(WriteFlushed(path, text, O_WRONLY), 0) << path << " step " << step;
            model = text;
            break;
          case 1:
            EXPECT_EQ(WriteFlushed(path, text, O_WRONLY | O_APPEND), 0) << path << " step " << step;
            model += text;
            break;
          case 2:
            EXPECT_EQ(hdfsRename(fs(), path.c_str(), moved.c_str()), 0) << path << " step " << step;
            EXPECT_EQ(hdfsRename(fs(), moved.c_str(), path.c_str()), 0) << path << " step " << step;
            break;
        }
      }
      --running;
    });
  }
  for (std::thread& writer : writers) writer.join();
  faulter.join();
  cluster_.ClearFaults();
  EXPECT_GE(hits, 3);
  for (int w = 0; w < kWriters; ++w) {
    const std::string path = "/mw" + std::to_string(w);
    SCOPED_TRACE(path);
    EXPECT_FALSE(cluster_.Exists(path + ".moved"));
    const std::string stored = cluster_.ReadFile(path);
    EXPECT_EQ(stored.size(), expected[w].size());
    EXPECT_TRUE(stored == expected[w]);
  }
}

// The server carries a removal, a rename or a hard link out and its reply is lost. The copy sent
// again finds the name gone, or taken by the link, and the call tells the success of the first.
TEST_F(ResentCallsTest, ARemovalRenameOrLinkWhoseReplyIsLostSucceeds) {
  const struct {
    const char* name;
    Procedure procedure;
    std::function<int()> call;
    std::function<void()> check;
  } cases[] = {
      {"delete", UnlinkProc, [&] { return hdfsDelete(fs(), "/gone", 0) == 0 ? 0 : errno; },
       [&] { EXPECT_FALSE(cluster_.Exists("/gone")); }},
      {"rename", RenameProc, [&] { return hdfsRename(fs(), "/from", "/to") == 0 ? 0 : errno; },
       [&] {
         EXPECT_FALSE(cluster_.Exists("/from"));
         EXPECT_EQ(cluster_.ReadFile("/to"), "moved");
       }},
      {"hard link", HardLinkProc,
       [&] { return hdfsCreateHardlink(fs(), "/linked", "/link") == 0 ? 0 : errno; },
       [&] { EXPECT_EQ(cluster_.FidOf("/link"), cluster_.FidOf("/linked")); }},
  };
  cluster_.WriteFile("/gone", "x");
  cluster_.WriteFile("/from", "moved");
  cluster_.WriteFile("/linked", "l");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault dropped = cluster_.DropNextReply(c.procedure);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(dropped.hits(), 1);
    c.check();
  }
}

// The source of a link whose reply was lost is open: its stream goes on reading and writing, and
// nothing of what it wrote before or after the link is lost.
TEST_F(ResentCallsTest, AFileLinkedWhileOpenWithTheReplyLostStaysUsable) {
  cluster_.WriteFile("/open", "");
  hdfsFile file = Open("/open", O_RDWR);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(hdfsWrite(fs(), file, "before", 6), 6);

  Fault dropped = cluster_.DropNextReply(HardLinkProc);
  ASSERT_EQ(hdfsCreateHardlink(fs(), "/open", "/open-link"), 0);
  EXPECT_EQ(dropped.hits(), 1);

  EXPECT_EQ(hdfsWrite(fs(), file, " after", 6), 6) << strerror(errno);
  char read[12] = {};
  EXPECT_EQ(hdfsPread(fs(), file, 0, read, sizeof read), 12) << strerror(errno);
  EXPECT_EQ(std::string(read, sizeof read), "before after");
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0) << strerror(errno);
  EXPECT_EQ(cluster_.ReadFile("/open-link"), "before after");
}

// Each lost reply marks its server down for minutes, though the server is up: a read whose every
// replica has lost one tries them again rather than wait the marks out. Data cut short on its way
// is such a loss too, not a wrong reply.
TEST_F(ResentCallsTest, AReadWhoseRepliesWereLostAtEveryReplicaAnswersSoon) {
  const struct {
    const char* name;
    std::function<Fault()> fault;
    int hits;
  } cases[] = {
      {"three replies dropped", [&] { return cluster_.DropNextReply(FileReadProc, 3); }, 3},
      {"data cut short", [&] { return cluster_.ShortenNextRead(1); }, 1},
  };
  const std::string data(100'000, 'r');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/read-") + c.name;
    cluster_.WriteFile(path, data);
    hdfsFile file = Open(path, O_RDONLY);
    ASSERT_NE(file, nullptr);
    Fault fault = c.fault();
    auto read = std::async(std::launch::async, [&] {
      std::string got(data.size(), '\0');
      const tSize n = hdfsPread(fs(), file, 0, got.data(), static_cast<tSize>(got.size()));
      got.resize(n < 0 ? 0 : n);
      return got;
    });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(read.get() == data);
    EXPECT_EQ(fault.hits(), c.hits);
    EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
  }
}

// Through the page pool to a file server of this node, a write never times out: the server may
// still be reading its pages. It is given up only with its connection, here closed by another
// call's time-out; it is then given up at the server too, and sent again, so that the first copy
// does not land over a later write. Its pages stay out of the pool, counted, for the server that
// may still read them.
class LocalResentCallsTest : public ResentCallsTest {
 protected:
  void SetUp() override {
    ASSERT_NE(fs(), nullptr);
    timeout_ = RpcBinding::timeoutSeconds_.exchange(1);
  }
};

TEST_F(LocalResentCallsTest,
       AWriteThroughThePagePoolGivenUpWithItsConnectionDoesNotLandLateNorGiveBackItsPages) {
  const std::string a(64 << 10, 'A'), b(64 << 10, 'B'), c(100, 'C');
  cluster_.WriteFile("/other", "o");
  ASSERT_EQ(WriteFlushed("/l", a, O_WRONLY), 0);
  Fault write = cluster_.HoldNext(FileWriteProc);
  auto held = std::async(std::launch::async, [&] { return WriteFlushed("/l", b, O_WRONLY); });
  write.AwaitHits();
  // Well past the time-out, it still waits.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  Fault chmod = cluster_.HoldNext(SetattrProc);
  EXPECT_EQ(hdfsChmod(fs(), "/other", 0600), 0);
  EXPECT_EQ(chmod.hits(), 1);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(held.get(), 0);
  EXPECT_EQ(WriteFlushed("/l", c, O_WRONLY), 0);
  write.Release();
  chmod.Release();
  ASSERT_TRUE(WaitFor([&] { return write.unsettled() == 0 && chmod.unsettled() == 0; }));
  EXPECT_TRUE(cluster_.ReadFile("/l") == c);
  EXPECT_EQ(cluster_.Stat("/other").mode & 07777, 0600u);
  EXPECT_GT(shmem().GetNumAbandonedPages(), 0);
  EXPECT_EQ(shmem().TotalPages() - shmem().GetNumAvailPages(), shmem().GetNumAbandonedPages());
}

}  // namespace
}  // namespace vesk::fs::test
