// Each client and handle acts as its own user: a secure cluster's right to act for others is not
// lent to a plain one, nor a plain one's refusal to a secure one; a call as another user leaves the
// calling thread as it found it; and a right taken away does not come back with use.
//
// The tests run as root, who may read anything: whom a call acted as shows in the owner of what it
// made, and in what the user it acted as may not do.

#include <fcntl.h>
#include <pwd.h>
#include <vesk_fuse.h>
#include <vesk_hb.h>
#include <vesk_streams.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "end_to_end/hdfs_fixture.h"
#include "end_to_end/two_clusters.h"
#include "fileserver.pb.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

// A secure cluster, whose ticket may act for any user, and a plain one in the same process, where
// this process has no right to act for others unless a test grants it.
class IdentityTest : public testing::Test {
 protected:
  ~IdentityTest() override { unsetenv("VESK_IMPERSONATION_ENABLED"); }

  // Starts the FUSE entry points as a daemon does and connects them to the plain cluster. A daemon
  // keeps its connection for its life, so the connection is never freed.
  static void StartFuse(hdfsFS* fuse) {
    init_params_t params{.ra_sessions = 2, .lib_index = 3};
    ASSERT_EQ(fuseInit(nullptr, &params), 0);
    static hdfsFS kept = nullptr;
    ASSERT_EQ(fuseConnectCluster("c2", &kept), 0);
    *fuse = kept;
  }

  hdfsFS ConnectSecure(const char* user = nullptr) { return hdfsConnectAsUser("default", 0, user); }
  hdfsFS ConnectPlain(const char* user = nullptr, bool newInstance = false) {
    const std::string host = HostOf(plain_);
    return newInstance ? hdfsConnectAsUserNewInstance(host.c_str(), PortOf(plain_), user)
                       : hdfsConnectAsUser(host.c_str(), PortOf(plain_), user);
  }

  // The owner of a directory that `fs` makes, or -1.
  static int64_t OwnerOfNew(hdfsFS fs, const Cluster& cluster) {
    static int n = 0;
    const std::string path = "/made" + std::to_string(++n);
    if (hdfsCreateDirectory(fs, path.c_str()) != 0) return -1;
    return cluster.Stat(path).uid;
  }

  // 0, or the error of an hb connection as `user` to the cluster.
  static int ConnectTables(const Cluster& cluster, const char* user) {
    hb_connection_t connection = nullptr;
    const int err =
        hb_connection_create_as_user(QuorumOf(cluster).c_str(), nullptr, user, &connection);
    if (err == 0) {
      EXPECT_EQ(hb_connection_destroy(connection), 0);
    }
    return err;
  }

  Cluster secure_{{.secure = true}};
  Cluster plain_{secure_, {.name = "c2", .secure = false}};
};

TEST_F(IdentityTest, NoClusterLendsItsRightToActForOthersToAnother) {
  hdfsFS plain = ConnectPlain();
  ASSERT_NE(plain, nullptr);
  EXPECT_ERRNO(ConnectPlain("daemon"), nullptr, EPERM);
  EXPECT_EQ(ConnectTables(plain_, "daemon"), EPERM);

  // A secure client's right stays its own.
  hdfsFS secure = ConnectSecure();
  ASSERT_NE(secure, nullptr);
  EXPECT_ERRNO(ConnectPlain("daemon"), nullptr, EPERM);
  EXPECT_ERRNO(ConnectPlain("daemon", /*newInstance=*/true), nullptr, EPERM);
  EXPECT_EQ(ConnectTables(plain_, "daemon"), EPERM);

  // And a plain client made later takes nothing from the secure one.
  hdfsFS laterPlain = ConnectPlain(nullptr, /*newInstance=*/true);
  ASSERT_NE(laterPlain, nullptr);
  hdfsFS daemon = ConnectSecure("daemon");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(OwnerOfNew(daemon, secure_), kDaemon);
  EXPECT_EQ(ConnectTables(secure_, "daemon"), 0);
  EXPECT_EQ(OwnerOfNew(plain, plain_), getuid());

  for (hdfsFS fs : {daemon, laterPlain, secure, plain}) EXPECT_EQ(hdfsDisconnect(fs), 0);
}

// A builder that is given a user name connects as hdfsConnectAsUser would, or not at all.
TEST_F(IdentityTest, ABuilderConnectsAsTheUserItIsGivenOrNotAtAll) {
  const auto build = [](const std::string& host, tPort port) {
    hdfsBuilder* builder = hdfsNewBuilder();
    hdfsBuilderSetNameNode(builder, host.c_str());
    hdfsBuilderSetNameNodePort(builder, port);
    hdfsBuilderSetUserName(builder, "nobody");
    hdfsFS fs = hdfsBuilderConnect(builder);
    const int err = errno;
    hdfsFreeBuilder(builder);
    errno = err;
    return fs;
  };
  secure_.WriteFile("/private", "secret", {.mode = 0600, .uid = 1});

  EXPECT_ERRNO(build(HostOf(plain_), PortOf(plain_)), nullptr, EPERM);
  hdfsFS nobody = build("default", 0);
  ASSERT_NE(nobody, nullptr);
  EXPECT_ERRNO(hdfsOpenFile(nobody, "/private", O_RDONLY, 0, 0, 0), nullptr, EACCES);
  EXPECT_EQ(OwnerOfNew(nobody, secure_), Nobody());
  EXPECT_EQ(hdfsDisconnect(nobody), 0);
}

// Handles of two users write one open file, each where the other stopped: no request carries
// one user's bytes in the other's name, and the file holds every write whole, in order.
TEST_F(IdentityTest, ContiguousWritesOfTwoUsersGoOutEachInItsWritersName) {
  secure_.WriteFile("/shared", "", {.mode = 0666});
  hdfsFS daemon = ConnectSecure("daemon");
  hdfsFS bin = ConnectSecure("bin");
  ASSERT_TRUE(daemon && bin);
  hdfsFile file = hdfsOpenFile(daemon, "/shared", O_WRONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr);
  struct Write {
    hdfsFS fs;
    uid_t uid;
    std::string bytes;
  };
  const Write writes[] = {
      {daemon, kDaemon, "first;"}, {bin, kBin, "second;"}, {daemon, kDaemon, "third."}};
  for (const Write& write : writes) {
    ASSERT_EQ(hdfsWrite(write.fs, file, write.bytes.data(), write.bytes.size()),
              write.bytes.size());
  }
  ASSERT_EQ(hdfsCloseFile(daemon, file), 0);
  EXPECT_EQ(secure_.ReadFile("/shared"), "first;second;third.");

  std::vector<int> carriers(std::size(writes));  // The requests that carry bytes of each write.
  for (const Request& request : secure_.Requests(FileWriteProc)) {
    if (request.isReplOp) continue;
    const auto sent = request.As<WriteFileRequest>();
    uint64_t start = 0;
    for (size_t i = 0; i < std::size(writes); ++i) {
      const uint64_t end = start + writes[i].bytes.size();
      if (sent.offset() < end && start < sent.offset() + sent.count()) {
        ++carriers[i];
        EXPECT_EQ(request.claimedUid, writes[i].uid)
            << "bytes " << sent.offset() << "+" << sent.count() << ": " << writes[i].bytes;
      }
      start = end;
    }
  }
  EXPECT_THAT(carriers, testing::Each(testing::Gt(0)));
  for (hdfsFS fs : {bin, daemon}) EXPECT_EQ(hdfsDisconnect(fs), 0);
}

// fusePopulateUid follows the rule of hdfsConnectAsUser. A daemon that goes on with a refused
// requester has every call refused, rather than made as the requester before or as itself.
TEST_F(IdentityTest, AFuseRequesterIsServedOnlyWithTheRightToActForIt) {
  hdfsFS fuse = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFuse(&fuse));
  plain_.WriteFile("/own", "secret", {.mode = 0600, .uid = 1});
  fuse_file_attr attr{};

  for (const uid_t uid : {kDaemon, kBin}) {
    SCOPED_TRACE(uid);
    EXPECT_ERRNO(fusePopulateUid(fuse, uid, uid), -1, EPERM);
    EXPECT_ERRNO(fuseCreateDirectory(fuse, "/refused", 022, 0755), -1, EPERM);
    EXPECT_ERRNO(fuseGetAttr(fuse, "/own", &attr), -1, EPERM);
  }
  EXPECT_FALSE(plain_.Exists("/refused"));
  ASSERT_EQ(fusePopulateUid(fuse, getuid(), getgid()), 0);
  ASSERT_EQ(fuseCreateDirectory(fuse, "/mine", 022, 0755), 0);
  EXPECT_EQ(plain_.Stat("/mine").uid, getuid());
}

// Nor is a refused requester served from what the library keeps: the pages of a file that another
// user opened, or cached attributes. Closing still frees the file.
TEST_F(IdentityTest, ARefusedFuseRequesterIsServedNothingFromCaches) {
  hdfsFS fuse = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFuse(&fuse));
  plain_.WriteFile("/own", "secret", {.mode = 0600});
  ASSERT_EQ(fusePopulateUid(fuse, getuid(), getgid()), 0);
  hdfsFile file = fuseOpenFile(fuse, "/own", O_RDONLY, 0, 0);
  ASSERT_NE(file, nullptr);
  char bytes[6];
  ASSERT_EQ(fuseRead(fuse, file, bytes, sizeof bytes, 0, 0, 0), 6);
  fuse_fid root{};
  fuse_file_attr attr{};
  ASSERT_EQ(getattrpath_ll(fuse, "/", &root, &attr), 0);
  ASSERT_EQ(getattrcache_ll(fuse, &root, &attr), 0);

  EXPECT_ERRNO(fusePopulateUid(fuse, kDaemon, kDaemon), -1, EPERM);
  EXPECT_ERRNO(fuseRead(fuse, file, bytes, sizeof bytes, 0, 0, 0), -1, EPERM);
  EXPECT_EQ(getattrcache_ll(fuse, &root, &attr), EPERM);
  EXPECT_EQ(fuseCloseFile(fuse, file), 0);
}

TEST_F(IdentityTest, AFuseRequesterIsServedAsItselfWithTheRight) {
  Grant(plain_);
  hdfsFS fuse = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFuse(&fuse));
  ASSERT_EQ(fusePopulateUid(fuse, kBin, kBin), 0);
  ASSERT_EQ(fuseCreateDirectory(fuse, "/theirs", 022, 0755), 0);
  EXPECT_EQ(plain_.Stat("/theirs").uid, kBin);
}

// A table call acts as its connection's user for the call alone: the FUSE requester that the
// thread serves is still its user afterwards.
TEST_F(IdentityTest, ATableCallLeavesTheThreadAsItFoundIt) {
  Grant(plain_);
  hdfsFS fuse = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFuse(&fuse));
  hb_connection_t connection = nullptr;
  ASSERT_EQ(hb_connection_create_as_user(QuorumOf(plain_).c_str(), nullptr, "daemon", &connection),
            0);
  hb_admin_t admin = nullptr;
  ASSERT_EQ(hb_admin_create(connection, &admin), 0);

  ASSERT_EQ(fusePopulateUid(fuse, kBin, kBin), 0);
  EXPECT_EQ(hb_admin_table_exists(admin, nullptr, "/none"), ENOENT);
  ASSERT_EQ(fuseCreateDirectory(fuse, "/after", 022, 0755), 0);
  EXPECT_EQ(plain_.Stat("/after").uid, kBin);

  EXPECT_EQ(hb_admin_destroy(admin, nullptr, nullptr), 0);
  EXPECT_EQ(hb_connection_destroy(connection), 0);
}

// A producer of the C interface acts as the process user, whatever another front's call on the
// same thread acted as before it.
class StreamIdentityTest : public IdentityTest {
 protected:
  StreamIdentityTest() {
    secure_.MakeStream("/s", /*autoCreate=*/true);
    secure_.SetAttributes("/s", {.mode = 0600});
    EXPECT_EQ(streams_producer_create(nullptr, &producer_), 0);
  }
  ~StreamIdentityTest() override { EXPECT_EQ(streams_producer_destroy(producer_), 0); }

  // The error that the callback of one record was told.
  int Send() { return SendOne(producer_, "/s:t" + std::to_string(++topics_)); }

  streams_producer_t producer_ = nullptr;
  int topics_ = 0;
};

TEST_F(StreamIdentityTest, AHandleOfAnotherUserLeavesTheThreadAsItFoundIt) {
  ASSERT_EQ(Send(), 0);
  hdfsFS nobody = ConnectSecure("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(OwnerOfNew(nobody, secure_), Nobody());
  EXPECT_EQ(Send(), 0);
  EXPECT_EQ(hdfsDisconnect(nobody), 0);
}

// Every front at once, on one thread: each call acts as exactly the user of its own client or
// handle. Once the grant is gone, what it allowed ends for the plain cluster alone, and does not
// come back with use.
TEST_F(StreamIdentityTest, EveryFrontOnOneThreadActsAsItsOwnUser) {
  const std::filesystem::path grant = Grant(plain_);
  FakeClock clock;
  hdfsFS fuse = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartFuse(&fuse));
  hdfsFS secure = ConnectSecure();
  hdfsFS secureDaemon = ConnectSecure("daemon");
  hdfsFS plain = ConnectPlain();
  hdfsFS plainDaemon = ConnectPlain("daemon");
  ASSERT_TRUE(secure && secureDaemon && plain && plainDaemon);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(fusePopulateUid(fuse, kBin, kBin), 0);
    EXPECT_EQ(OwnerOfNew(plainDaemon, plain_), kDaemon);
    EXPECT_EQ(Send(), 0);
    EXPECT_EQ(OwnerOfNew(secure, secure_), getuid());
    const std::string path = "/fuse" + std::to_string(round);
    ASSERT_EQ(fuseCreateDirectory(fuse, path.c_str(), 022, 0755), 0);
    EXPECT_EQ(plain_.Stat(path).uid, kBin);
    EXPECT_EQ(OwnerOfNew(secureDaemon, secure_), kDaemon);
    EXPECT_EQ(OwnerOfNew(plain, plain_), getuid());
    EXPECT_EQ(ConnectTables(plain_, "daemon"), 0);
  }

  std::filesystem::remove(grant);
  clock.Advance(std::chrono::seconds(301));
  for (int use = 0; use < 3; ++use) {
    SCOPED_TRACE(use);
    EXPECT_EQ(OwnerOfNew(plainDaemon, plain_), -1);
    EXPECT_ERRNO(fusePopulateUid(fuse, kBin, kBin), -1, EPERM);
    EXPECT_EQ(ConnectTables(plain_, "daemon"), EPERM);
    EXPECT_EQ(OwnerOfNew(secureDaemon, secure_), kDaemon);
    EXPECT_EQ(OwnerOfNew(plain, plain_), getuid());
    EXPECT_EQ(Send(), 0);
  }
  for (hdfsFS fs : {plainDaemon, plain, secureDaemon, secure}) EXPECT_EQ(hdfsDisconnect(fs), 0);
}

}  // namespace
}  // namespace vesk::fs::test
