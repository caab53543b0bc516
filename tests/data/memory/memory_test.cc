// Memory runs out at each allocation of a write and of a read in turn.

#include <cerrno>
#include <cstdlib>
#include <new>

#include "../data_fixture.h"
#include "client/shmem.h"

namespace {
// Counts this thread's allocations down to the one that fails; 0 for none.
thread_local int allocationsLeft = 0;
}  // namespace

void* operator new(size_t size) {
  const bool fails = allocationsLeft > 0 && --allocationsLeft == 0;
  if (void* memory = fails ? nullptr : std::malloc(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

// A repeated field of protobuf loses its new element when it cannot grow.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace vesk::fs::test {
namespace {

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
    failed_ = true;
    for (int n = 1; failed_; ++n) {
      SCOPED_TRACE(n);
      cluster().WriteFile("/f");
      const Stream file = Open("/f", OUTPUT_STREAM);
      file->setFlushInline(flushInline);
      const int written = FailingAt(n, [&] { return file->write(true, data_.data(), 0, length_); });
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
    EXPECT_THAT(Read(*file, 0, length_, Way::kRead), testing::AnyOf(data_, Failure(ENOMEM)));
  }
}

}  // namespace
}  // namespace vesk::fs::test
