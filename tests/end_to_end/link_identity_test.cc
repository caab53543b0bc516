// A symbolic link into another cluster hands the call to that cluster's own client, which decides
// by its own rule, as hdfsConnectAsUser on it would, whether the handle's user may act there. A
// handle of the process user goes on as the process user; one of another user whom that client may
// not act for is refused there, never served as the user that the first cluster allowed.
//
// The tests run as root, who may read anything: whom a call acted as shows in the owner of what it
// made and in the credentials that the other cluster's servers received.

#include <fcntl.h>
#include <pwd.h>
#include <vesk_fuse.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "end_to_end/hdfs_fixture.h"
#include "end_to_end/two_clusters.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

// A secure cluster, whose ticket may act for any user, with links into a plain one in the same
// process. There, a 0600 file of the daemon's, and a directory that anyone may write.
class LinkIdentityTest : public testing::Test {
 protected:
  LinkIdentityTest() {
    plain_.WriteFile("/priv/f", "secret", {.mode = 0600, .uid = kDaemon});
    plain_.MakeDirectory("/priv", {.mode = 0755, .uid = kDaemon});
    plain_.MakeDirectory("/pub", {.mode = 0777, .uid = kDaemon});
    secure_.MakeSymlink("/hop", "/vesk/c2/priv/f");
    secure_.MakeSymlink("/hopdir", "/vesk/c2/pub");
  }
  ~LinkIdentityTest() override { unsetenv("VESK_IMPERSONATION_ENABLED"); }

  // A call through a link, and what it left on the plain cluster: the owner of what it made, or
  // whether what it was to read or remove is still there for another.
  struct Row {
    const char* call;
    std::function<int(hdfsFS fs, const std::string& name)> act;  // 0 or errno
    // The uid of what the call made, -1 for nothing; for a call that makes nothing, 0 when its
    // work shows and -1 when not. None for a call whose answer alone shows its work.
    std::function<int64_t(const Cluster& plain, const std::string& name)> left;
    bool makes = false;
  };

  std::vector<Row> Rows() const {
    return {
        {"read a file",
         [](hdfsFS fs, const std::string&) {
           hdfsFile file = hdfsOpenFile(fs, "/hop", O_RDONLY, 0, 0, 0);
           if (file == nullptr) return errno;
           char bytes[6] = {};
           const tSize n = hdfsRead(fs, file, bytes, sizeof bytes);
           hdfsCloseFile(fs, file);
           return n == 6 && std::string(bytes, 6) == "secret" ? 0 : EIO;
         },
         nullptr},
        {"create a file",
         [](hdfsFS fs, const std::string& name) {
           hdfsFile file = hdfsOpenFile(fs, ("/hopdir/" + name).c_str(), O_WRONLY, 0, 0, 0);
           if (file == nullptr) return errno;
           return hdfsCloseFile(fs, file) == 0 ? 0 : errno;
         },
         [](const Cluster& plain, const std::string& name) -> int64_t {
           return plain.Exists("/pub/" + name) ? int64_t{plain.Stat("/pub/" + name).uid} : -1;
         },
         /*makes=*/true},
        {"make a directory",
         [](hdfsFS fs, const std::string& name) {
           return hdfsCreateDirectory(fs, ("/hopdir/" + name).c_str()) == 0 ? 0 : errno;
         },
         [](const Cluster& plain, const std::string& name) -> int64_t {
           return plain.Exists("/pub/" + name) ? int64_t{plain.Stat("/pub/" + name).uid} : -1;
         },
         /*makes=*/true},
        {"remove a file",
         [this](hdfsFS fs, const std::string& name) {
           plain_.WriteFile("/pub/" + name, "x", {.mode = 0644});
           return hdfsDelete(fs, ("/hopdir/" + name).c_str(), 0) == 0 ? 0 : errno;
         },
         [](const Cluster& plain, const std::string& name) -> int64_t {
           return plain.Exists("/pub/" + name) ? -1 : 0;
         }},
        {"change a mode",
         [](hdfsFS fs, const std::string&) {
           return hdfsChmod(fs, "/hopdir", 0775) == 0 ? 0 : errno;
         },
         [](const Cluster& plain, const std::string&) -> int64_t {
           return (plain.Stat("/pub").mode & 0777) == 0775 ? 0 : -1;
         }},
    };
  }

  // Runs every row through `fs`: each answers `err` and leaves `left` behind (a uid for what it
  // made, 0 for work that shows), or nothing at all when it is refused.
  void ExpectEveryRow(hdfsFS fs, int err, int64_t owner) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.call);
      const std::string name = "n" + std::to_string(++names_);
      EXPECT_EQ(row.act(fs, name), err);
      if (row.left) {
        EXPECT_EQ(row.left(plain_, name), err != 0 ? -1 : row.makes ? owner : 0);
      }
    }
  }

  Cluster secure_{{.secure = true}};
  Cluster plain_{secure_, {.name = "c2", .secure = false}};
  int names_ = 0;
};

TEST_F(LinkIdentityTest, AUserThatTheOtherClusterMayNotActForIsRefusedThere) {
  hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
  ASSERT_NE(daemon, nullptr);
  ExpectEveryRow(daemon, EPERM, -1);
  // Nothing reached the plain cluster in the daemon's name.
  for (const Request& request : plain_.Requests()) {
    EXPECT_NE(request.claimedUid, kDaemon)
        << request.server << " " << request.program << "." << request.procedure;
  }

  // A handle of the process user is the process user there too, and the refusal stayed behind.
  hdfsFS self = hdfsConnect("default", 0);
  ASSERT_NE(self, nullptr);
  ExpectEveryRow(self, 0, getuid());
  EXPECT_EQ(hdfsCreateDirectory(daemon, "/mine"), 0);
  EXPECT_EQ(secure_.Stat("/mine").uid, kDaemon);
  for (hdfsFS fs : {self, daemon}) EXPECT_EQ(hdfsDisconnect(fs), 0);
}

// A file that a link led to is the other cluster's, whichever handle it is used through: a handle
// of a user whom that cluster's client may not act for is refused there, as at the open.
TEST_F(LinkIdentityTest, AFileOfTheOtherClusterIsRefusedToAHandleOfAUserItMayNotActFor) {
  hdfsFS self = hdfsConnect("default", 0);
  hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
  ASSERT_TRUE(self && daemon);
  plain_.WriteFile("/pub/read", "public", {.mode = 0644});
  hdfsFile written = hdfsOpenFile(self, "/hopdir/written", O_WRONLY, 0, 0, 0);
  hdfsFile read = hdfsOpenFile(self, "/hopdir/read", O_RDONLY, 0, 0, 0);
  ASSERT_TRUE(written && read);
  char bytes[6];
  EXPECT_ERRNO(hdfsWrite(daemon, written, "daemon", 6), -1, EPERM);
  EXPECT_ERRNO(hdfsRead(daemon, read, bytes, sizeof bytes), -1, EPERM);
  EXPECT_ERRNO(hdfsPread(daemon, read, 0, bytes, sizeof bytes), -1, EPERM);
  EXPECT_EQ(hdfsWrite(self, written, "self", 4), 4);
  EXPECT_EQ(hdfsRead(self, read, bytes, sizeof bytes), 6);
  // A close of the file is no work in the daemon's name: it writes what the file holds.
  EXPECT_EQ(hdfsCloseFile(daemon, written), 0);
  EXPECT_EQ(hdfsCloseFile(self, read), 0);
  EXPECT_EQ(plain_.ReadFile("/pub/written"), "self");
  for (const Request& request : plain_.Requests()) {
    EXPECT_NE(request.claimedUid, kDaemon)
        << request.server << " " << request.program << "." << request.procedure;
  }
  for (hdfsFS fs : {self, daemon}) EXPECT_EQ(hdfsDisconnect(fs), 0);
}

TEST_F(LinkIdentityTest, AUserThatTheOtherClusterMayActForActsThereAsItself) {
  Grant(plain_);  // Before any client of the plain cluster is made.
  hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
  ASSERT_NE(daemon, nullptr);
  ExpectEveryRow(daemon, 0, kDaemon);
  EXPECT_EQ(hdfsDisconnect(daemon), 0);
}

// A FUSE requester whom the secure cluster's ticket may serve is the plain cluster's to refuse.
TEST_F(LinkIdentityTest, AFuseRequesterIsRefusedWhereTheLinkLeadsWithoutTheRight) {
  init_params_t params{.ra_sessions = 2, .lib_index = 3};
  ASSERT_EQ(fuseInit(nullptr, &params), 0);
  hdfsFS fuse = nullptr;
  ASSERT_EQ(fuseConnectCluster("c1", &fuse), 0);
  ASSERT_EQ(fusePopulateUid(fuse, kDaemon, kDaemon), 0);
  EXPECT_ERRNO(fuseOpenFile(fuse, "/hop", O_RDONLY, 0, 0), nullptr, EPERM);
  EXPECT_ERRNO(fuseCreateDirectory(fuse, "/hopdir/fuse", 022, 0755), -1, EPERM);
  EXPECT_FALSE(plain_.Exists("/pub/fuse"));
  // In its own cluster it is still served as itself.
  ASSERT_EQ(fuseCreateDirectory(fuse, "/fuse", 022, 0755), 0);
  EXPECT_EQ(secure_.Stat("/fuse").uid, kDaemon);

  // Nor is it served a file of the other cluster that a requester with the right opened there.
  plain_.WriteFile("/pub/opened", "public", {.mode = 0666});
  ASSERT_EQ(fusePopulateUid(fuse, getuid(), getgid()), 0);
  hdfsFile opened = fuseOpenFile(fuse, "/hopdir/opened", O_RDWR, 0, 0);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(fusePopulateUid(fuse, kDaemon, kDaemon), 0);
  char bytes[6];
  EXPECT_ERRNO(fuseRead(fuse, opened, bytes, sizeof bytes, 0, 0, 0), -1, EPERM);
  EXPECT_ERRNO(fuseWrite(fuse, opened, "daemon", 6, 0), -1, EPERM);
  EXPECT_EQ(fuseCloseFile(fuse, opened), 0);
  EXPECT_EQ(plain_.ReadFile("/pub/opened"), "public");
  for (const Request& request : plain_.Requests()) {
    EXPECT_NE(request.claimedUid, kDaemon)
        << request.server << " " << request.program << "." << request.procedure;
  }
}

}  // namespace
}  // namespace vesk::fs::test
