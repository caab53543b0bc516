// The pool of heap pages keeps what it is given back, whichever calls took the pages out, up to its
// limit for single pages.

#include "data/page_pool.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vesk::fs {
namespace {

constexpr size_t kSinglePagesKept = 1000;

// What the C library's heap has handed out and not had back. Under a sanitizer, whose allocator
// it does not see, it stays as it is.
size_t HeapBytesInUse() { return mallinfo2().uordblks; }

TEST(PagePoolTest, APageFromTheVectorCallsGoesBackToThePoolThroughTheSinglePageCalls) {
  iovec page{};
  ASSERT_TRUE(AllocRegIov({&page, 1}));
  FreeRegIov({&page, 1});

  uint8_t* single = AllocOnePage();
  ASSERT_NE(single, nullptr);
  const size_t inUse = HeapBytesInUse();
  FreeOnePage(single);
  // Kept, not freed: the heap has it still, and the pool hands it out next.
  EXPECT_EQ(HeapBytesInUse(), inUse);
  EXPECT_EQ(AllocOnePage(), single);
  FreeOnePage(single);
}

TEST(PagePoolTest, SinglePagesAreKeptUpToTheLimitAndTheRestGoToTheHeap) {
  // Taking one more page than the pool keeps empties it of whatever it held.
  std::vector<uint8_t*> pages(kSinglePagesKept + 1);
  for (uint8_t*& page : pages) {
    page = AllocOnePage();
    ASSERT_NE(page, nullptr);
  }
  for (uint8_t* page : pages) FreeOnePage(page);

  std::vector<uint8_t*> again(kSinglePagesKept);
  for (uint8_t*& page : again) page = AllocOnePage();
  std::vector<uint8_t*> kept(pages.begin(), pages.begin() + kSinglePagesKept);
  std::ranges::sort(kept);
  std::ranges::sort(again);
  EXPECT_EQ(again, kept);
  for (uint8_t* page : again) FreeOnePage(page);
}

}  // namespace
}  // namespace vesk::fs
