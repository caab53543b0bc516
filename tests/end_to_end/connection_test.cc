// Handles, their users, and the options as the servers come to see them.

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using ConnectionTest = HdfsTest;

std::string UserName() { return getpwuid(getuid())->pw_name; }

TEST_F(ConnectionTest, OptionsShapeTheRequests) {
  cluster_.WriteCoreSite({{"fs.vesk.block.size", "131072"},
                          {"dfs.umaskmode", "63"},
                          {"fs.vesk.io.remoteonly", "true"},
                          {"fs.vesk.working.dir", "/home/$USERNAME"}});
  const std::string data = RandomBytes(50'000);
  ASSERT_EQ(Put("f", data), 0);
  EXPECT_TRUE(Get("f") == data);
  EXPECT_TRUE(cluster_.Exists("/home/" + UserName() + "/f"));
  EXPECT_TRUE(cluster_.Last<WriteFileRequest>(FileWriteProc).isremote());
  EXPECT_TRUE(cluster_.Last<ReadFileRequest>(FileReadProc).isremote());

  ASSERT_EQ(hdfsCreateDirectory(fs(), "d"), 0);
  for (const SetattrMsg& sattr : {cluster_.Last<CreateRequest>(CreateProc).sattr(),
                                  cluster_.Last<MkdirRequest>(MkdirProc).sattr()}) {
    EXPECT_EQ(sattr.chunksize(), 131072U);
    EXPECT_EQ(sattr.mode(), 0700U);
  }
  EXPECT_EQ(hdfsCloseFile(fs(), Open("g", O_WRONLY, 65536)), 0);
  EXPECT_EQ(cluster_.Last<CreateRequest>(CreateProc).sattr().chunksize(), 65536U);
}

TEST_F(ConnectionTest, WithoutOptionsAFileInheritsAndCallsPersist) {
  FakeClock clock;
  ASSERT_NE(fs(), nullptr);
  cluster_.DisconnectNext(CreateProc, 5);
  ASSERT_EQ(Put("f", "text"), 0);
  EXPECT_EQ(cluster_.Stat("/user/" + UserName() + "/f").mode, 0755U);
  EXPECT_FALSE(cluster_.Last<CreateRequest>(CreateProc).sattr().has_chunksize());
}

TEST_F(ConnectionTest, SoftMountGivesUp) {
  FakeClock clock;
  cluster_.WriteCoreSite({{"fs.vesk.hardmount", "false"}});
  ASSERT_NE(fs(), nullptr);
  cluster_.DisconnectNext(CreateProc, kAlways);
  EXPECT_NE(Put("/f", "text"), 0);
  EXPECT_LE(cluster_.Count(CreateProc), 3U);

  cluster_.Radi().Stop();
  EXPECT_EQ(hdfsConnectNewInstance("default", 0), nullptr);
  EXPECT_GT(errno, 0);
}

TEST_F(ConnectionTest, WorkingDirectoryIsOneForAllCalls) {
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "veskfs:/w"), 0);
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "x"), 0);
  EXPECT_ERRNO(hdfsSetWorkingDirectory(fs(), "hdfs://host/y"), -1, EINVAL);
  char buffer[5];
  EXPECT_STREQ(hdfsGetWorkingDirectory(fs(), buffer, 5), "/w/x");
  EXPECT_ERRNO(hdfsGetWorkingDirectory(fs(), buffer, 4), nullptr, ERANGE);

  ASSERT_EQ(Put("f", "text"), 0);
  ASSERT_EQ(hdfsRename(fs(), "f", "g"), 0);
  EXPECT_EQ(cluster_.ReadFile("/w/x/g"), "text");
}

TEST_F(ConnectionTest, NewInstanceHasCachesOfItsOwn) {
  cluster_.WriteFile("/f");
  hdfsFile file = Open("/f", O_RDONLY);  // Keeps the shared client's attributes from expiring.
  cluster_.Remove("/f");

  hdfsBuilder* builder = hdfsNewBuilder();
  hdfsBuilderSetNameNode(builder, "127.0.1.1");
  hdfsBuilderSetNameNodePort(builder, cluster_.Radi().port());
  EXPECT_EQ(hdfsBuilderConfSetStr(builder, "key", "value"), 0);
  cluster_.ForgetRequests();
  hdfsFS shared = hdfsBuilderConnect(builder);
  EXPECT_EQ(cluster_.Count(), 0U);
  hdfsBuilderSetForceNewInstance(builder);
  hdfsFS own = hdfsBuilderConnect(builder);
  hdfsFreeBuilder(builder);

  EXPECT_GT(cluster_.Count(kAnyRadiCall), 0U);
  EXPECT_ERRNO(hdfsGetPathInfo(own, "/f"), nullptr, ENOENT);
  EXPECT_EQ(hdfsDisconnect(own), 0);
  EXPECT_EQ(hdfsDisconnect(shared), 0);
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
}

// A handle asked for as another user is refused unless the process may act for others, and the
// trace names what would allow it. The process's own user needs no right.
TEST(ImpersonationTest, AnotherUserIsRefusedWithoutTheRightToImpersonate) {
  const Cluster cluster({.secure = false});
  CaptureStderr();
  EXPECT_ERRNO(hdfsConnectAsUser("default", 0, "nobody"), nullptr, EPERM);
  EXPECT_ERRNO(hdfsConnectAsUserNewInstance("default", 0, "nobody"), nullptr, EPERM);
  EXPECT_ERRNO(hdfsConnectAsUser("default", 0, "no such user"), nullptr, EINVAL);
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("VESK_IMPERSONATION_ENABLED"));
  EXPECT_THAT(log, HasSubstr(cluster.home().Path("conf/proxy/" + UserName())));

  hdfsFS self = hdfsConnectAsUser("default", 0, UserName().c_str());
  ASSERT_EQ(hdfsCreateDirectory(self, "/d"), 0);
  EXPECT_EQ(cluster.Stat("/d").uid, getuid());
  EXPECT_EQ(hdfsDisconnect(self), 0);
}

// Root grants the right with a file of the process user's name in the proxy directory.
TEST(ImpersonationTest, AProcessThatMayImpersonateActsAsTheUserItAsksFor) {
  if (getuid() != 0) GTEST_SKIP() << "only root can make the proxy directory";
  const Cluster cluster({.secure = false});
  const std::filesystem::path grant = cluster.home().Write("conf/proxy/" + UserName(), "");
  std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
  setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
  cluster.MakeDirectory("/priv", {.mode = 0700, .uid = 1});
  cluster.WriteFile("/priv/f", "secret", {.mode = 0600, .uid = 1});

  hdfsFS other = hdfsConnectAsUser("default", 0, "nobody");
  ASSERT_NE(other, nullptr);
  EXPECT_ERRNO(hdfsOpenFile(other, "/priv/f", O_RDONLY, 0, 0, 0), nullptr, EACCES);
  ASSERT_EQ(hdfsCreateDirectory(other, "/theirs"), 0);
  EXPECT_EQ(cluster.Stat("/theirs").uid, getpwnam("nobody")->pw_uid);
  EXPECT_EQ(hdfsDisconnect(other), 0);
  unsetenv("VESK_IMPERSONATION_ENABLED");
}

// The right is looked at again after five minutes. A handle made while it held acts for its user no
// longer than that: its calls are refused, but what it wrote is kept, and it still closes.
TEST(ImpersonationTest, AHandleAsAnotherUserIsRefusedOnceTheRightIsGone) {
  if (getuid() != 0) GTEST_SKIP() << "only root can make the proxy directory";
  const Cluster cluster({.secure = false});
  const std::filesystem::path grant = cluster.home().Write("conf/proxy/" + UserName(), "");
  std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
  setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
  FakeClock clock;
  hdfsFS other = hdfsConnectAsUser("default", 0, "nobody");
  ASSERT_NE(other, nullptr);
  hdfsFile file = hdfsOpenFile(other, "/theirs", O_WRONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(hdfsWrite(other, file, "kept", 4), 4);

  std::filesystem::remove(grant);
  clock.Advance(std::chrono::seconds(301));
  EXPECT_ERRNO(hdfsCreateDirectory(other, "/late"), -1, EPERM);
  EXPECT_ERRNO(hdfsGetPathInfo(other, "/theirs"), nullptr, EPERM);
  EXPECT_FALSE(cluster.Exists("/late"));
  EXPECT_EQ(hdfsCloseFile(other, file), 0);
  EXPECT_EQ(cluster.ReadFile("/theirs"), "kept");
  EXPECT_EQ(cluster.Stat("/theirs").uid, getpwnam("nobody")->pw_uid);
  EXPECT_EQ(hdfsDisconnect(other), 0);

  hdfsFS self = hdfsConnect("default", 0);
  EXPECT_EQ(hdfsCreateDirectory(self, "/mine"), 0);
  EXPECT_EQ(hdfsDisconnect(self), 0);
  unsetenv("VESK_IMPERSONATION_ENABLED");
}

// What a handle wrote before its right went reaches the servers as its user, and so does every
// call that sending it takes: here the look-up of a fid gone stale, made by the thread of the
// write queue that sends the bytes. With no idle flushing, the bytes wait for the close.
TEST(ImpersonationTest, WritesSentAfterTheRightIsGoneActAsTheirWriterThroughout) {
  if (getuid() != 0) GTEST_SKIP() << "only root can make the proxy directory";
  const Cluster cluster({.secure = false});
  cluster.WriteCoreSite({{"fs.vesk.write.idleflush.timeout", "0"}});
  cluster.MakeDirectory("/d", {.chunkSize = 1 << 20});
  const std::filesystem::path grant = cluster.home().Write("conf/proxy/" + UserName(), "");
  std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
  setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
  FakeClock clock;
  const uid_t nobody = getpwnam("nobody")->pw_uid;
  hdfsFS other = hdfsConnectAsUser("default", 0, "nobody");
  ASSERT_NE(other, nullptr);
  hdfsFile file = hdfsOpenFile(other, "/d/theirs", O_WRONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr);
  const std::string head(1 << 20, 'h');
  ASSERT_EQ(hdfsWrite(other, file, head.data(), head.size()), head.size());
  ASSERT_EQ(hdfsFlush(other, file), 0);
  ASSERT_EQ(hdfsWrite(other, file, "tail", 4), 4);  // Into the second chunk, still buffered.

  std::filesystem::remove(grant);
  clock.Advance(std::chrono::seconds(301));
  EXPECT_ERRNO(hdfsCreateDirectory(other, "/late"), -1, EPERM);
  cluster.ForgetRequests();
  const Fault stale = cluster.FailNext(FileWriteProc, ESTALE);
  EXPECT_EQ(hdfsCloseFile(other, file), 0);
  EXPECT_EQ(stale.hits(), 1);
  EXPECT_TRUE(cluster.ReadFile("/d/theirs") == head + "tail");
  EXPECT_GE(cluster.Count(AllocateFidProc), 1);
  for (const Request& request : cluster.Requests()) {
    if (request.claimedUid == -1) continue;
    EXPECT_EQ(request.claimedUid, nobody) << request.server << " " << request.procedure;
  }
  EXPECT_EQ(hdfsDisconnect(other), 0);
  unsetenv("VESK_IMPERSONATION_ENABLED");
}

TEST(ImpersonationTest, EachHandleActsAsItsOwnUser) {
  const Cluster cluster({.secure = true});
  const uid_t nobody = getpwnam("nobody")->pw_uid;
  cluster.WriteFile("/private", "secret", {.mode = 0600});
  cluster.WriteFile("/write-only", "kept", {.mode = 0622});
  hdfsFS self = hdfsConnect("default", 0);
  hdfsFS other = hdfsConnectAsUser("default", 0, "nobody");
  EXPECT_ERRNO(hdfsConnectAsUserNewInstance("default", 0, "no such user"), nullptr, EINVAL);

  EXPECT_ERRNO(hdfsOpenFile(other, "/private", O_RDONLY, 0, 0, 0), nullptr, EACCES);
  EXPECT_ERRNO(hdfsOpenFile(other, "/private", O_WRONLY, 0, 0, 0), nullptr, EACCES);
  EXPECT_ERRNO(hdfsOpenFile(other, "/write-only", O_RDWR, 0, 0, 0), nullptr, EACCES);
  hdfsFile file = hdfsOpenFile(other, "/theirs", O_WRONLY, 0, 0, 0);
  EXPECT_EQ(hdfsCreateDirectory(self, "/mine"), 0);
  EXPECT_EQ(hdfsWrite(other, file, "x", 1), 1);
  EXPECT_EQ(hdfsCloseFile(other, file), 0);

  EXPECT_EQ(cluster.Stat("/mine").uid, getuid());
  EXPECT_EQ(cluster.Stat("/theirs").uid, nobody);
  EXPECT_EQ(cluster.Requests(FileWriteProc).at(0).uid, nobody);
  EXPECT_EQ(cluster.ReadFile("/private"), "secret");
  EXPECT_EQ(cluster.ReadFile("/write-only"), "kept");
  hdfsDisconnect(other);
  hdfsDisconnect(self);
}

// Reading a directory is not the right to pass through it. A listing by a user who may read /rdir
// but not search it leaves that user's lookups of its entries to the servers, while the listing
// of a user who may search it still spares that user the walk.
TEST(ImpersonationTest, AListingServesOnlyUsersWhoMaySearchTheDirectory) {
  const Cluster cluster({.secure = true});
  cluster.MakeDirectory("/rdir", {.mode = 0744});
  cluster.WriteFile("/rdir/g", "bytes");
  hdfsFS self = hdfsConnect("default", 0);
  hdfsFS other = hdfsConnectAsUser("default", 0, "nobody");
  const auto list = [](hdfsFS fs) {
    int count = 0;
    hdfsFileInfo* entries = hdfsListDirectory(fs, "/rdir", &count);
    hdfsFreeFileInfo(entries, count);
    return count;
  };

  EXPECT_ERRNO(hdfsGetPathInfo(other, "/rdir/g"), nullptr, EACCES);
  EXPECT_EQ(list(other), 1);
  EXPECT_ERRNO(hdfsGetPathInfo(other, "/rdir/g"), nullptr, EACCES);
  EXPECT_ERRNO(hdfsOpenFile(other, "/rdir/g", O_RDONLY, 0, 0, 0), nullptr, EACCES);

  EXPECT_EQ(list(self), 1);
  const size_t walks = cluster.Count(PathWalkPlusProc);
  hdfsFileInfo* info = hdfsGetPathInfo(self, "/rdir/g");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mSize, 5);
  hdfsFreeFileInfo(info, 1);
  EXPECT_EQ(cluster.Count(PathWalkPlusProc), walks);
  hdfsDisconnect(other);
  hdfsDisconnect(self);
}

// A ticket file that is there but not used would leave the trace blaming a missing ticket. The
// trace says what is wrong with the file, and shows none of what the file holds.
TEST(TicketFileTest, WhyTheFileIsNotUsedReachesTheTrace) {
  const Cluster cluster({.secure = true});
  const std::string tickets = getenv("VESK_TICKETFILE_LOCATION");
  std::string clusterName, record;
  std::istringstream(ReadFile(tickets)) >> clusterName >> record;
  const auto traced = [](const std::string& text) {
    return testing::ContainsRegex("ERROR [A-Za-z]+ [^ ]+ Thread: [0-9]+ [^\n]*" + text);
  };
  const auto connectionOutput = [] {
    CaptureStderr();
    EXPECT_EQ(hdfsConnectNewInstance("default", 0), nullptr);
    return GetCapturedStderr();
  };

  std::filesystem::permissions(tickets, std::filesystem::perms(0620));
  const std::string refused = connectionOutput();
  EXPECT_THAT(refused, traced("Ticket file " + tickets +
                              " is not used: group or others may write it \\(mode 0620\\)"));

  std::ofstream(tickets) << clusterName << " " << record.substr(0, record.size() - 9) << "\n";
  std::filesystem::permissions(tickets, std::filesystem::perms(0600));
  const std::string damaged = connectionOutput();
  EXPECT_THAT(damaged, traced("Failed to parse \\(decode phase\\) the TicketAndKeyFile entry"));
  EXPECT_THAT(damaged, Not(HasSubstr(record.substr(0, 33))));
}

// "Failed to get ticket Info error 2" names no file; the line after it names the file, says what
// became of it and what to check.
TEST(TicketFileTest, AMissingTicketIsTracedWithItsFileAndWhatToCheck) {
  const Cluster cluster({.secure = true});
  const std::string tickets = getenv("VESK_TICKETFILE_LOCATION");
  const std::string contents = ReadFile(tickets);
  const std::string record = contents.substr(contents.find(' '));
  const auto traced = [](const std::string& text) {
    return testing::ContainsRegex("Failed to get ticket Info error 2\n[^\n]*ERROR [^\n]*" + text);
  };
  const struct {
    const char* fault;
    std::function<void()> make;
    std::string says;
  } faults[] = {
      {"no file", [&] { std::filesystem::remove(tickets); },
       "Ticket file " + tickets + " does not exist, so there is no ticket for cluster"},
      {"no line for the cluster", [&] { std::ofstream(tickets) << "another" << record; },
       "Ticket file " + tickets + " holds no ticket for cluster [^ ]+: check that it has a line"},
      {"a FIFO",
       [&] {
         std::filesystem::remove(tickets);
         ASSERT_EQ(mkfifo(tickets.c_str(), 0600), 0);
       },
       "Ticket file " + tickets + " is not used \\(Invalid argument\\)"},
      {"a mode that others may write",
       [&] {
         std::ofstream(tickets) << contents;
         std::filesystem::permissions(tickets, std::filesystem::perms(0620));
       },
       "Ticket file " + tickets + " is not used \\(Permission denied\\)[^\n]*check"},
  };
  for (const auto& [fault, make, says] : faults) {
    SCOPED_TRACE(fault);
    std::filesystem::remove(tickets);
    std::ofstream(tickets) << contents;
    std::filesystem::permissions(tickets, std::filesystem::perms(0600));
    make();
    CaptureStderr();
    EXPECT_EQ(hdfsConnectNewInstance("default", 0), nullptr);
    EXPECT_THAT(GetCapturedStderr(), traced(says));
  }
}

// A user's name comes from the caller. A line end in it does not end the trace's line.
TEST(TraceTest, ANameWithALineEndCannotForgeALine) {
  const Cluster cluster({.secure = true});
  CaptureStderr();
  hdfsFS fs = hdfsConnectAsUser("default", 0, "nobody\nERROR forged line");
  if (fs != nullptr) {
    hdfsFileInfo* info = hdfsGetPathInfo(fs, "/");
    if (info != nullptr) hdfsFreeFileInfo(info, 1);
    hdfsDisconnect(fs);
  }
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("nobody\\nERROR forged line"));
  EXPECT_THAT(log, Not(testing::ContainsRegex("(^|\n)ERROR forged")));
}

// Takes from the calling thread, and the threads it starts, root's right to read any file.
void GiveUpReadingOthersFiles() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, sets), 0);
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    const uint32_t bit = 1U << (capability % 32);
    sets[capability / 32].effective &= ~bit;
    sets[capability / 32].permitted &= ~bit;
  }
  ASSERT_EQ(syscall(SYS_capset, &header, sets), 0);
}

// A ticket file that this process may not read is not a missing one: the trace says why.
TEST(TicketFileTest, WhyTheFileCannotBeReadReachesTheTrace) {
  if (getuid() != 0) GTEST_SKIP() << "only root can give the file away";
  const Cluster cluster({.secure = true});
  const std::string tickets = getenv("VESK_TICKETFILE_LOCATION");
  ASSERT_EQ(chown(tickets.c_str(), getpwnam("daemon")->pw_uid, -1), 0);
  std::filesystem::permissions(tickets, std::filesystem::perms(0600));
  // Only the thread that connects, and those it starts, give the right up.
  std::thread([&] {
    GiveUpReadingOthersFiles();
    CaptureStderr();
    EXPECT_EQ(hdfsConnectNewInstance("default", 0), nullptr);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, testing::ContainsRegex("ERROR [A-Za-z]+ [^ ]+ Thread: [0-9]+ [^\n]*Failed to "
                                            "set ticket and key file [^\n]*Permission denied"));
    EXPECT_THAT(log, HasSubstr(tickets + ", err Permission denied (13)"));
  }).join();
}

}  // namespace
}  // namespace vesk::fs::test
