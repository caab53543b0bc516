#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "hdfs.h"
#include "support/expect_errno.h"

namespace vesk::fs::test {

// A cluster and a handle to it, which is connected at its first use. The library reads its
// configuration once, so every test needs a process of its own, as CTest gives it.
class HdfsTest : public testing::Test {
 protected:
  ~HdfsTest() override {
    if (fs_ != nullptr) hdfsDisconnect(fs_);
  }

  hdfsFS fs() {
    if (fs_ == nullptr) fs_ = hdfsConnect("default", 0);
    return fs_;
  }

  hdfsFile Open(const std::string& path, int flags, tSize blocksize = 0) {
    return hdfsOpenFile(fs(), path.c_str(), flags, 0, 0, blocksize);
  }

  // Returns 0 or errno.
  int Put(const std::string& path, std::string_view text, int flags = O_WRONLY) {
    hdfsFile file = Open(path, flags);
    if (file == nullptr) return errno;
    hdfsWrite(fs(), file, text.data(), static_cast<tSize>(text.size()));
    return hdfsCloseFile(fs(), file) == 0 ? 0 : errno;
  }

  std::string Get(const std::string& path) {
    hdfsFile file = Open(path, O_RDONLY);
    if (file == nullptr) return "errno " + std::to_string(errno);
    std::string text;
    std::string piece(100'000, '\0');
    for (tSize n; (n = hdfsRead(fs(), file, piece.data(), static_cast<tSize>(piece.size()))) > 0;) {
      text.append(piece, 0, n);
    }
    EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
    return text;
  }

  // The sorted names of a listing.
  std::vector<std::string> List(const char* path) {
    int count = 0;
    hdfsFileInfo* entries = hdfsListDirectory(fs(), path, &count);
    if (entries == nullptr) return {"errno " + std::to_string(errno)};
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.emplace_back(entries[i].mName);
    hdfsFreeFileInfo(entries, count);
    std::ranges::sort(names);
    return names;
  }

  Cluster cluster_;

 private:
  hdfsFS fs_ = nullptr;
};

}  // namespace vesk::fs::test
