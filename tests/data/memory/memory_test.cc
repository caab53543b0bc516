// Memory runs out at each allocation of a write and of a read in turn.

#include <cerrno>
#include <cstdlib>
#include <new>

#include "../data_fixture.h"
#include "client/shmem.h"
#include "support/failing_allocations.h"

namespace vesk::fs::test {
namespace {

// A test calls FailingAt with n = 1, 2, 3 and so on, until failed_ says that the operation needed
// fewer than n allocations and so ran undisturbed. failed_ starts as true to let the first round
// in.
class MemoryTest : public DataTest {
 protected:
  // What `operation` returns when its `n`th allocation fails; -1 if that throws.
  template <typename Operation>
  int FailingAt(int n, Operation operation) {
    allocationsLeft = n;
    int result = -1;
    try {
      result = operation();
    } catch (const std::bad_alloc&) {
    }
    // A counter down to 0 means that the nth allocation was reached. It is reset either way, so
    // that a remainder cannot make an allocation of the later checks fail.
    failed_ = std::exchange(allocationsLeft, 0) == 0;
    return result;
  }

  const std::string data_ = RandomBytes(20'000);
  const int length_ = static_cast<int>(data_.size());
  bool failed_ = true;
};

TEST_F(MemoryTest, AWriteThatIsAcceptedIsStoredAndNoBufferIsLeftBehind) {
  Start();
  for (const bool flushInline : {false, true}) {
    // The pass before ended with false, which would skip this one altogether.
    failed_ = true;
    for (int n = 1; failed_; ++n) {
      SCOPED_TRACE(n);
      cluster().WriteFile("/f");
      const Stream file = Open("/f", OUTPUT_STREAM);
      file->setFlushInline(flushInline);
      const int written = FailingAt(n, [&] { return file->write(true, data_.data(), 0, length_); });
      // Only a write that was accepted and then flushed without an error has to be in the file;
      // after a failure just the leftover buffers are checked.
      if (file->flushBuffers() == 0 && written > 0) {
        EXPECT_TRUE(SameBytes(cluster().ReadFile("/f"), data_));
      }
      ASSERT_FALSE(file->inode()->HasPendingBuffers());
    }
  }
  EXPECT_EQ(shmem().GetNumAvailPages(), shmem().TotalPages());
}

TEST_F(MemoryTest, AFillThatFailsLeavesNoPageToWaitFor) {
  Start({.remote = true});
  cluster().WriteFile("/f", data_);
  ASSERT_TRUE(SameBytes(Read(*Open("/f"), 0, length_), data_));
  for (int n = 1; failed_; ++n) {
    SCOPED_TRACE(n);
    const Stream file = Open("/f");
    std::string bytes(length_, '?');
    const int count = FailingAt(n, [&] { return file->read(bytes.data(), 0, length_); });
    EXPECT_TRUE(count == -1 || bytes == data_);
    // Reads the same range through the same stream, now with memory: a page still marked as being
    // filled would keep this waiting. ENOMEM may be reported here, but no other error and no wrong
    // bytes.
    EXPECT_THAT(Read(*file, 0, length_, Way::kRead), testing::AnyOf(data_, Failure(ENOMEM)));
  }
}

}  // namespace
}  // namespace vesk::fs::test
