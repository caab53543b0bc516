// The library as a FUSE daemon uses it. It starts once, so each test needs a process of its own.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "fileserver.pb.h"
#include "support/bytes.h"
#include "support/expect_errno.h"
#include "support/temp_dir.h"
#include "vesk_fuse.h"

namespace vesk::fs::test {

class FuseTest : public testing::Test {
 protected:
  // The host must know them: these are "daemon" and "bin".
  static constexpr uid_t kOwner = 1;
  static constexpr uid_t kStranger = 2;
  static constexpr uint32_t kSessions = 2;

  // The daemon acts for the users of the mount, which on a cluster that is not secure needs the
  // right to act for others: a file of its user's name in the proxy directory.
  void SetUp() override {
    const std::filesystem::path grant =
        cluster_.home().Write("conf/proxy/" + std::string(getpwuid(getuid())->pw_name), "");
    std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
    setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
    ASSERT_EQ(fuseInit(nullptr, &params_), 0);
    ASSERT_EQ(fuseConnectCluster("c1", &fs_), 0);
    ActAs(kOwner);
    ASSERT_EQ(getattrpath_ll(fs_, "/", &root_, &attr_), 0);
  }

  static void ActAs(uid_t uid) { ASSERT_EQ(fusePopulateUid(fs_, uid, uid), 0); }

  fuse_fid FidOf(std::string_view path) const {
    const Fid fid = cluster_.FidOf(path);
    return {fid.cid, fid.cinum, fid.uniq};
  }

  // In the root directory.
  fuse_fid Create(const char* name, mode_t mode = 0644) {
    fuse_fid fid{};
    EXPECT_EQ(create_ll(fs_, &root_, name, 0, 0, S_IFREG | mode, nullptr, nullptr, &fid, nullptr),
              0);
    return fid;
  }

  static hdfsFile Open(fuse_fid fid, int flags) {
    return open_ll(fs_, &fid, flags, 0, nullptr, nullptr, 0);
  }
  static void Close(hdfsFile file) { EXPECT_EQ(closefile_ll(fs_, file, true), 0); }

  static void Write(hdfsFile file, uint64_t offset, std::string_view bytes) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    EXPECT_EQ(writev_ll(fs_, file, &iov, 1, offset, bytes.size()), tSize(bytes.size()));
  }

  struct ReadResult {
    std::string bytes;
    int direct = -1;
    bool eof = false;
  };
  static ReadResult Read(hdfsFile file, uint64_t offset, uint32_t length, int dora = 0,
                         int skipCache = 0) {
    std::vector<iovec> iov(length / 8192 + 2);
    std::vector<void*> pages(iov.size());
    ReadResult result;
    int count = 0;
    const tSize size = read_ll(fs_, file, iov.data(), &count, offset, length, &result.eof,
                               pages.data(), &result.direct, dora, skipCache);
    for (int i = 0; i < count; ++i) {
      result.bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    }
    release_pages(file, pages.data(), count, result.direct);
    EXPECT_EQ(size, tSize(result.bytes.size())) << "errno " << errno;
    return result;
  }

  static uint32_t FreeSessions() {
    uint32_t free = 0;
    while (canReadAhead()) ++free;
    for (uint32_t i = 0; i < free; ++i) closeRASession();
    return free;
  }

  Cluster cluster_{{.chunkSize = 1 << 20}};
  init_params_t params_{.ra_sessions = kSessions, .lib_index = 3};
  static inline hdfsFS fs_ = nullptr;  // Lives as long as the process.
  fuse_fid root_{};
  fuse_file_attr attr_{};
};

}  // namespace vesk::fs::test
