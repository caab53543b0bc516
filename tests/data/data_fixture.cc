/*
 * Turns the ways of reading and writing a stream into values that tests can compare: a read gives
 * a string with the bytes or a failure text, a write gives 0 or an errno. Read fills its own
 * buffer for the copying calls and hands the lending ones to Borrow, which copies the lent pages
 * out before it gives them back. The fixture's Start has to run before its open helpers, since the
 * cluster and the client are empty until then. Failing to connect or to open throws, so a test
 * does not run on with a null client or inode.
 */
#include "data_fixture.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "cluster/cluster_conf.h"
#include "data/blocks.h"

namespace vesk::fs::test {
namespace {

std::string Borrow(InodePlus& stream, uint64_t position, int length, Way way) {
  std::vector<iovec> iov(calculateNumIovs(position, length));
  std::vector<Page*> pages(iov.size());
  const auto lend = way == Way::kReadv     ? &InodePlus::readv
                    : way == Way::kReadvll ? &InodePlus::readvll
                                           : &InodePlus::preadvll;
  // Stays -1 if the call never sets it, which the checks below then report for a failure as well
  // as for a success.
  int count = -1;
  const int result = (stream.*lend)(position, length, iov.data(), &count, pages.data());
  // Saved at once, since building the string and releasing the pages may overwrite errno.
  const int err = errno;
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
  EXPECT_EQ(stream.releasePages(pages.data(), count), 0);

  EXPECT_EQ(bytes.size(), static_cast<size_t>(std::max(result, 0)));
  // A failure and an end of file must lend no vector; a read with bytes must lend at least one.
  EXPECT_EQ(count == 0, result <= 0);
  return result < 0 ? Failure(err) : bytes;
}

}  // namespace

std::string Failure(int err) { return "failure " + std::to_string(err); }

std::string Read(InodePlus& stream, uint64_t position, int length, Way way) {
  errno = 0;
  // Relies on the order of the enum: the lending ways come from kReadv on.
  if (way >= Way::kReadv) return Borrow(stream, position, length, way);
  const auto read = way == Way::kRead     ? &InodePlus::read
                    : way == Way::kReadll ? &InodePlus::readll
                                          : &InodePlus::pread;
  std::string bytes(length, '?');
  const int result = (stream.*read)(bytes.data(), position, length);
  return result < 0 ? Failure(errno) : bytes.substr(0, result);
}

int Write(InodePlus& stream, uint64_t position, std::string_view bytes) {
  const int length = static_cast<int>(bytes.size());
  // A short write that sets no errno then gives -1 and cannot pass for success.
  errno = -1;
  return stream.write(/*pwrite=*/true, bytes.data(), position, length) == length ? 0 : errno;
}

testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << actual.size() << " bytes, of " << expected.size() << " expected, differ from "
         << std::ranges::mismatch(actual, expected).in1 - actual.begin() << " on; they begin "
         << testing::PrintToString(actual.substr(0, 20));
}

void DataTest::Start(const ClusterOptions& options) {
  cluster_.emplace(options);
  const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
  client_ = TulmClient::GetClient({.clusterName = "c1", .ips = radis}, nullptr);
  if (client_ == nullptr) throw std::runtime_error("cannot connect");
}

InodeRef DataTest::OpenInode(std::string_view path) {
  InodeRef inode;
  if (client().Open(path, &inode) != 0) throw std::runtime_error("cannot open");
  return inode;
}

Stream DataTest::Open(std::string_view path, hdfsStreamType type) {
  auto stream = std::make_unique<InodePlus>(OpenInode(path), type);
  stream->populateCreds();
  EXPECT_EQ(stream->createRACache(type, stream->getCacheSize()), 0);
  return stream;
}

Stream DataTest::Create(std::string_view path, const Attributes& attributes) {
  cluster().WriteFile(path, "", attributes);
  return Open(path, READ_WRITE_STREAM);
}

}  // namespace vesk::fs::test
