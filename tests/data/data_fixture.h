#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "data/inode_plus.h"
#include "fileserver.pb.h"
#include "support/bytes.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {

inline constexpr int KiB = 1 << 10;
inline constexpr int MiB = 1 << 20;

using Stream = std::unique_ptr<InodePlus>;
// The offset within its fid and the count of a request.
using Range = std::pair<uint64_t, uint64_t>;

// The ways to read a stream. kLentDirect is preadvll.
enum class Way { kRead, kReadll, kPread, kReadv, kReadvll, kLentDirect };
inline constexpr Way kAllWays[] = {Way::kRead,  Way::kReadll,  Way::kPread,
                                   Way::kReadv, Way::kReadvll, Way::kLentDirect};

// The bytes read; for a failure, Failure(errno).
std::string Read(InodePlus& stream, uint64_t position, int length, Way way = Way::kPread);
std::string Failure(int err);

// 0, or the errno of a failure.
int Write(InodePlus& stream, uint64_t position, std::string_view bytes);

// Unlike EXPECT_EQ, names the first difference and does not print megabytes.
testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected);

// Gives a setting of the process another value until the scope ends.
template <typename Setting, typename Value>
[[nodiscard]] auto Override(Setting& setting, Value value) {
  const Value before = setting;
  setting = value;
  return ScopeExit([&setting, before] { setting = before; });
}

// A cluster and one client of it. Back-offs take no time.
class DataTest : public testing::Test {
 protected:
  void Start(const ClusterOptions& options = {});

  Cluster& cluster() { return *cluster_; }
  TulmClient& client() { return *client_; }

  InodeRef OpenInode(std::string_view path);
  // As the C interface opens a file.
  Stream Open(std::string_view path, hdfsStreamType type = INPUT_STREAM);
  Stream Create(std::string_view path, const Attributes& attributes = {});

  template <typename Message>
  std::vector<Range> RangesOf(FSProg procedure) {
    std::vector<Range> ranges;
    for (const Message& request : cluster().Messages<Message>(procedure)) {
      ranges.emplace_back(request.offset(), request.count());
    }
    return ranges;
  }
  std::vector<Range> Reads() { return RangesOf<ReadFileRequest>(FileReadProc); }
  std::vector<Range> Writes() { return RangesOf<WriteFileRequest>(FileWriteProc); }

  FakeClock clock_;
  std::optional<Cluster> cluster_;
  std::unique_ptr<TulmClient> client_;
};

}  // namespace vesk::fs::test
