#include "compress/scratch.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "base/check.h"
#include "base/string_printf.h"
#include "compress/compressor.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

void FreeScratch(void* scratch) { delete static_cast<CompressorScratchMem*>(scratch); }

// A key rather than a thread_local: its destructor runs again if a later one compresses.
pthread_key_t CreateScratchKey() {
  // Should the process be out of keys, this one is invalid instead of being somebody else's.
  auto key = static_cast<pthread_key_t>(-1);
  pthread_key_create(&key, FreeScratch);
  return key;
}

}  // namespace

CompressorScratchMem* CreateCompressScratchMem() {
  static const pthread_key_t scratchKey = CreateScratchKey();
  if (void* scratch = pthread_getspecific(scratchKey)) {
    return static_cast<CompressorScratchMem*>(scratch);
  }
  auto* scratch = new (std::nothrow) CompressorScratchMem;
  if (const int err = pthread_setspecific(scratchKey, scratch)) {
    // The host's standard output may be its data.
    TRACE_TEXT(Client, Err,
               StringPrintf("pthread_setspecific failed %d, errno %d. Leaking memory", err, errno));
  }
  return scratch;
}

void MemInfo::Init(std::span<uint8_t> memory) {
  scratch_ = curr_ = memory.data();
  end_ = memory.data() + memory.size();
  numAllocs_ = numFrees_ = 0;
}

void MemInfo::DeInit() const { VESK_CHECK(numAllocs_ == numFrees_); }

void* MemInfo::DumbAlloc(size_t size) {
  constexpr size_t kAlignment = alignof(uint64_t);
  size = (size + kAlignment - 1) / kAlignment * kAlignment;
  if (size > static_cast<size_t>(end_ - curr_)) return nullptr;
  ++numAllocs_;
  curr_ += size;
  return curr_ - size;
}

void MemInfo::DumbFree(const void* pointer) {
  VESK_CHECK(numFrees_ < numAllocs_);
  VESK_CHECK(pointer >= scratch_ && pointer < curr_);
  ++numFrees_;
}

}  // namespace vesk::fs
