#include "base/arena.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/check.h"

namespace vesk::fs {
namespace {

// A larger request gets a block of its own, so that the shared block's free space is not abandoned.
constexpr size_t kMaxSharedRequest = 1024;

}  // namespace

// The header that a block's bytes follow.
struct alignas(Arena::kAlignment) Arena::Block {
  Block* prev;
  size_t len;
};

Arena::Arena(ArenaDbg::Id tag, size_t blockSize)
    : blockSize_(std::min(blockSize, kDefaultBlockSz)), tag_(tag) {
  if (counted_) ++ArenaDbg::AllocCnt[tag_];
}

Arena::~Arena() {
  FreeMem();
  if (counted_) --ArenaDbg::AllocCnt[tag_];
}

void Arena::FreeMem() {
  size_t freedBytes = 0;
  while (blocks_) {
    freedBytes += blocks_->len;
    operator delete(std::exchange(blocks_, blocks_->prev));
  }
  VESK_CHECK(freedBytes == blocksMemSz_);
  if (counted_) ArenaDbg::AllocByteCnt[tag_] -= freedBytes;
  blocksMemSz_ = 0;
  allocPtr_ = nullptr;
  allocBytesLeft_ = 0;
  blockSize_ = kDefaultBlockSz;
}

char* Arena::AllocateFallback(size_t bytes) {
  if (bytes > std::min(kMaxSharedRequest, blockSize_)) return NewBlock(bytes);
  char* result = NewBlock(blockSize_);
  allocPtr_ = result + bytes;
  allocBytesLeft_ = blockSize_ - bytes;
  return result;
}

char* Arena::NewBlock(size_t bytes) {
  if (bytes > PTRDIFF_MAX - sizeof(Block)) throw std::bad_alloc();
  blocks_ = new (operator new(sizeof(Block) + bytes)) Block{blocks_, bytes};
  blocksMemSz_ += bytes;
  if (counted_) ArenaDbg::AllocByteCnt[tag_] += bytes;
  return reinterpret_cast<char*>(blocks_ + 1);
}

}  // namespace vesk::fs
