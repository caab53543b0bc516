#include "base/handle_registry.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/check.h"
#include "base/forked_child.h"
#include "base/mutex.h"
#include "base/no_destructor.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_HANDLE_MEMORY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_HANDLE_MEMORY_ASAN 1
#endif
#ifdef VESK_HANDLE_MEMORY_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace vesk::fs {
namespace {

// ---- Handle memory.
//
// One range of addresses, reserved at the first object and made usable 2 MiB at a time, cut into
// slabs of 64 KiB, each of one size of block. A block is a header of one cache line and the object
// after it. A slab's size is set once, so an address is told to be a block's object by arithmetic
// alone, and the header of a block never goes back to the system: a call reads it for any address
// in the range, whatever became of the object.

constexpr size_t kSlabBytes = size_t{1} << 16;
constexpr size_t kCommitBytes = size_t{2} << 20;
constexpr size_t kHeaderBytes = 64;
constexpr size_t kSlabs = kHandleMemoryBytes / kSlabBytes;

// Block sizes, header included: each a multiple of the cache line, the larger ones chosen so that
// a slab holds whole blocks with little left over.
constexpr uint32_t kBlockBytes[] = {128,   192,   256,   320,   384,   448,  512,  576,  640,
                                    704,   768,   832,   896,   960,   1024, 1280, 1536, 1792,
                                    2048,  2560,  3072,  3584,  4096,  5120, 6144, 7168, 8192,
                                    10880, 13056, 16384, 21824, 32768, 65536};
constexpr size_t kSizes = sizeof(kBlockBytes) / sizeof(kBlockBytes[0]);

// For each size, 2^64 / its bytes rounded up: `n` % bytes is then the high word of
// (magic * n) * bytes for every 32-bit `n`, two multiplications where a division takes tens of
// cycles.
constexpr auto kBlockMagic = [] {
  std::array<uint64_t, kSizes> magic{};
  for (size_t size = 0; size < kSizes; ++size) magic[size] = UINT64_MAX / kBlockBytes[size] + 1;
  return magic;
}();

// `offset` % the bytes of a block of `size`: where in its block an offset into a slab falls.
uint64_t InBlock(uint32_t offset, size_t size) {
  return static_cast<uint64_t>(
      (static_cast<unsigned __int128>(kBlockMagic[size] * offset) * kBlockBytes[size]) >> 64);
}

// Calls in a handle of a kind that many threads call at once, a cache line for each stripe.
constexpr size_t kCallStripes = 8;
struct alignas(64) CallStripe {
  std::atomic<int64_t> calls = 0;
};

// The state word: the kind (by its index among those ever entered in handle memory), how often the
// object was opened, and whether a close has begun and whether it is left to the last call to
// leave.
constexpr uint64_t kClosing = 1;
constexpr uint64_t kFinishing = 2;
constexpr uint64_t kOneOpen = 4;
constexpr int kKindShift = 56;
constexpr uint64_t kOpensMask = (uint64_t{1} << kKindShift) - kOneOpen;
constexpr size_t kMostKinds = size_t{1} << (64 - kKindShift);

// The kinds, each written once before any state names it.
std::atomic<const HandleKind*> kinds[kMostKinds];
std::atomic<size_t> kindCount = 1;  // Index 0 is no kind.

const HandleKind* KindOf(uint64_t state) {
  return kinds[state >> kKindShift].load(std::memory_order_relaxed);
}
uint64_t Opens(uint64_t state) { return (state & kOpensMask) / kOneOpen; }

// The state of one open of a handle of `kind`.
uint64_t StateOf(const HandleKind& kind) {
  static constinit Mutex mutex;
  const auto find = [&] {
    const size_t count = kindCount.load(std::memory_order_acquire);
    for (size_t i = 1; i < count; ++i) {
      if (kinds[i].load(std::memory_order_relaxed) == &kind) return i;
    }
    return size_t{0};
  };
  size_t index = find();
  if (index == 0) {
    MutexLock lock(mutex);
    index = find();
    if (index == 0) {
      index = kindCount.load(std::memory_order_relaxed);
      VESK_CHECK(index < kMostKinds);  // The kinds are the library's constants.
      kinds[index].store(&kind, std::memory_order_relaxed);
      kindCount.store(index + 1, std::memory_order_release);
    }
  }
  return (uint64_t{index} << kKindShift) | kOneOpen;
}

struct HandleBlock {
  std::atomic<uint64_t> state = 0;  // 0 while no handle lives here.
  std::atomic<int64_t> calls = 0;
  // Set the first time a kind of many threads lives here, and kept with the block.
  std::atomic<CallStripe*> stripes = nullptr;
  // The close that the last call to leave carries out, set before kFinishing is.
  std::atomic<std::function<void()>*> finish = nullptr;
  HandleBlock* nextFree = nullptr;  // Of whichever list holds it while it holds no object.
  uint32_t size = 0;                // The index of its size.
  // Of the first block of a list on a shelf: the list's length, and the next list.
  uint32_t bundleSize = 0;
  HandleBlock* nextBundle = nullptr;

  void* object() { return reinterpret_cast<char*>(this) + kHeaderBytes; }
  static HandleBlock* Of(const void* object) {
    return reinterpret_cast<HandleBlock*>(const_cast<char*>(static_cast<const char*>(object)) -
                                          kHeaderBytes);
  }

  // The calls in the block, of all threads.
  int64_t CallsIn() const {
    int64_t sum = calls.load(std::memory_order_seq_cst);
    if (CallStripe* const striped = stripes.load(std::memory_order_acquire)) {
      for (size_t i = 0; i < kCallStripes; ++i) {
        sum += striped[i].calls.load(std::memory_order_seq_cst);
      }
    }
    return sum;
  }
};
static_assert(sizeof(HandleBlock) <= kHeaderBytes);

// The range of handle memory, reserved once without memory behind it. Zero before any code runs
// (static storage of atomics) and never destroyed, so that telling a block by its address reads
// these words and nothing else. Not `constinit`: a constant evaluation of half a million slab
// words is past what some compilers will do.
struct HandleRange {
  std::atomic<uintptr_t> base = 0;
  std::atomic<size_t> committed = 0;           // Usable from the base up to here.
  std::atomic<uint8_t> slabSize[kSlabs] = {};  // The index of the size of each slab, plus 1.
};
HandleRange range;

// The block whose object is at `address`, or null for an address that is no block's object.
[[gnu::always_inline]] inline HandleBlock* BlockAt(const void* address) {
  // The usable bytes first: any seen make the base, set before them, seen too. Read the other way
  // round, the first reservation could come between, and a small made-up address, taken as an
  // offset from a base of 0, would be read as a block.
  const size_t committed = range.committed.load(std::memory_order_acquire);
  const uintptr_t offset =
      reinterpret_cast<uintptr_t>(address) - range.base.load(std::memory_order_relaxed);
  if (offset >= committed) return nullptr;
  const uint8_t size = range.slabSize[offset / kSlabBytes].load(std::memory_order_acquire);
  if (size == 0) return nullptr;
  const uint32_t inSlab = offset % kSlabBytes;
  if (InBlock(inSlab, size - 1) != kHeaderBytes ||
      inSlab - kHeaderBytes + kBlockBytes[size - 1] > kSlabBytes) {
    return nullptr;
  }
  return HandleBlock::Of(address);
}

// Blocks that a thread gave back and takes again first, of each size.
struct ThreadBlocks {
  HandleBlock* head[kSizes];
  uint32_t count[kSizes];

  void Push(HandleBlock* block) {
    block->nextFree = head[block->size];
    head[block->size] = block;
    ++count[block->size];
  }
  HandleBlock* Pop(size_t size) {
    HandleBlock* const block = head[size];
    head[size] = block->nextFree;
    --count[size];
    if (head[size] != nullptr) Prefetch(head[size]);
    return block;
  }
  // Blocks mostly come back from the threads that destroy their objects, their lines in another
  // core's cache: the next one to be taken is fetched while this one is used.
  static void Prefetch(HandleBlock* next) {
    __builtin_prefetch(next, 1);
    __builtin_prefetch(reinterpret_cast<char*>(next) + kHeaderBytes, 1);
  }
  // A list of `n` of them, which leaves this thread's.
  HandleBlock* PopBatch(size_t size, size_t n) {
    HandleBlock* const first = head[size];
    HandleBlock* last = first;
    for (size_t i = 1; i < n; ++i) last = last->nextFree;
    head[size] = last->nextFree;
    last->nextFree = nullptr;
    count[size] -= n;
    return first;
  }
};

// What the registry keeps for each thread. It has neither constructor nor destructor, so that each
// access is one lookup of the thread's storage with no guard to check; the blocks go back to the
// shelves at the thread's exit by a key of the thread's (WatchThreadBlocks).
struct ThreadState {
  HandleCall* innermostCall;
  // The stripe of its calls in a handle of many threads, plus 1; 0 until its first such call.
  uint32_t callStripe;
  ThreadBlocks blocks;
  // Whether the thread's exit gives its blocks back yet, and whether it has.
  enum : uint8_t { kUnwatched, kWatched, kGone } blocksState;
};
constinit thread_local ThreadState threadState{};

// Threads started one after another count their calls in stripes of their own until there are
// more threads than stripes.
size_t CallStripeOf(ThreadState& thread) {
  static constinit std::atomic<uint32_t> next = 0;
  if (thread.callStripe == 0) [[unlikely]]
    thread.callStripe = next.fetch_add(1, std::memory_order_relaxed) % kCallStripes + 1;
  return thread.callStripe - 1;
}

class HandleArena {
 public:
  static HandleArena& Arena();

  // Null once the range is used up, or was never had.
  static HandleBlock* Take(size_t bytes) {
    size_t size = 0;
    while (size < kSizes && kBlockBytes[size] < bytes + kHeaderBytes) ++size;
    if (size == kSizes) return nullptr;
    ThreadState& thread = threadState;
    if (thread.blocks.head[size] != nullptr) return thread.blocks.Pop(size);
    return Arena().TakeFromShelf(size, thread);
  }

  static void Give(HandleBlock* block) {
    block->state.store(0, std::memory_order_release);
    ThreadState& thread = threadState;
    if (thread.blocksState != ThreadState::kWatched) {
      if (thread.blocksState == ThreadState::kGone) {
        block->nextFree = nullptr;  // A list of its own.
        return Arena().Shelve(block, 1);
      }
      WatchThreadBlocks(thread);
    }
    ThreadBlocks& mine = thread.blocks;
    mine.Push(block);
    if (mine.count[block->size] >= 2 * Batch(block->size)) {
      Arena().Shelve(mine.PopBatch(block->size, Batch(block->size)), Batch(block->size));
    }
  }

 private:
  static size_t Batch(size_t size) { return std::max<size_t>(2, 16384 / kBlockBytes[size]); }

  HandleBlock* TakeFromShelf(size_t size, ThreadState& thread) {
    Shelf& shelf = shelves_[size];
    const bool keeps = thread.blocksState != ThreadState::kGone;
    if (keeps && thread.blocksState == ThreadState::kUnwatched) WatchThreadBlocks(thread);
    HandleBlock* taken = nullptr;
    {
      MutexLock lock(shelf.mutex);
      taken = shelf.bundles;
      if (taken != nullptr) shelf.bundles = taken->nextBundle;
    }
    if (taken == nullptr) {
      // A new slab is cut outside the shelf's lock: writing its headers faults its pages in, which
      // the threads that take and give back blocks of this size would otherwise wait for.
      taken = Cut(size);
      if (taken == nullptr) return nullptr;
      if (HandleBlock* const others = taken->nextBundle) ShelveBundles(others);
    }
    // The rest of the list becomes this thread's own, which is empty, so that the shelf is met
    // once in a batch; a thread that has exited keeps none.
    HandleBlock* const rest = taken->nextFree;
    if (rest == nullptr) return taken;
    if (!keeps) {
      Shelve(rest, taken->bundleSize - 1);
      return taken;
    }
    thread.blocks.head[size] = rest;
    thread.blocks.count[size] = taken->bundleSize - 1;
    ThreadBlocks::Prefetch(rest);
    return taken;
  }

  // From now on the thread's exit puts its blocks back on the shelves.
  static void WatchThreadBlocks(ThreadState& thread) {
    static const pthread_key_t key = [] {
      pthread_key_t made;
      VESK_CHECK(pthread_key_create(&made, GiveBackThreadBlocks) == 0);
      return made;
    }();
    VESK_CHECK(pthread_setspecific(key, &thread) == 0);
    thread.blocksState = ThreadState::kWatched;
  }

  // At a thread's exit: its blocks go to the shelves, and any that it gives back later go there at
  // once.
  static void GiveBackThreadBlocks(void* state) {
    auto& thread = *static_cast<ThreadState*>(state);
    thread.blocksState = ThreadState::kGone;
    ThreadBlocks& mine = thread.blocks;
    for (size_t size = 0; size < kSizes; ++size) {
      if (mine.head[size] != nullptr) {
        const size_t n = mine.count[size];
        Arena().Shelve(mine.PopBatch(size, n), n);
      }
    }
  }

  // Lists of free blocks of one size, each put and taken whole, so that the lock is held for a few
  // stores however long the lists are.
  struct Shelf {
    Mutex mutex{SpinBeforeSleeping{}};
    HandleBlock* bundles GUARDED_BY(mutex) = nullptr;
  };

  // Puts a list of `n` blocks, ended by a null, on the shelf of their size.
  void Shelve(HandleBlock* first, size_t n) {
    Shelf& shelf = shelves_[first->size];
    first->bundleSize = static_cast<uint32_t>(n);
    MutexLock lock(shelf.mutex);
    Bundle(first, &shelf);
  }

  static void Bundle(HandleBlock* first, Shelf* shelf) REQUIRES(shelf->mutex) {
    first->nextBundle = shelf->bundles;
    shelf->bundles = first;
  }

  // Puts lists of blocks of one size, linked by their first blocks, on their shelf.
  void ShelveBundles(HandleBlock* first) {
    HandleBlock* last = first;
    while (last->nextBundle != nullptr) last = last->nextBundle;
    Shelf& shelf = shelves_[first->size];
    MutexLock lock(shelf.mutex);
    last->nextBundle = shelf.bundles;
    shelf.bundles = first;
  }

  // Cuts a new slab into lists of blocks of `size`, a batch each, linked by their first blocks;
  // null once the range is used up.
  HandleBlock* Cut(size_t size) {
    uintptr_t slab = 0;
    size_t slabIndex = 0;
    {
      MutexLock lock(rangeMutex_);
      if (!Reserved() || cut_ + kSlabBytes > kHandleMemoryBytes) return nullptr;
      const uintptr_t base = range.base.load(std::memory_order_relaxed);
      const size_t committed = range.committed.load(std::memory_order_relaxed);
      if (cut_ + kSlabBytes > committed) {
        void* const more = reinterpret_cast<void*>(base + committed);
        if (mprotect(more, kCommitBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
#ifdef VESK_HANDLE_MEMORY_ASAN
        // The objects hold the only pointers to what they own.
        __lsan_register_root_region(more, kCommitBytes);
#endif
        // An address in the new bytes is still no block's: its slab has no size yet.
        range.committed.store(committed + kCommitBytes, std::memory_order_release);
      }
      slab = base + cut_;
      slabIndex = cut_ / kSlabBytes;
      cut_ += kSlabBytes;
    }
    // The slab is this thread's alone until its size is set.
    const uint32_t bytes = kBlockBytes[size];
    HandleBlock* bundles = nullptr;
    HandleBlock* list = nullptr;
    uint32_t listed = 0;
    for (size_t at = 0; at + bytes <= kSlabBytes; at += bytes) {
      auto* const block = new (reinterpret_cast<void*>(slab + at)) HandleBlock;
      block->size = static_cast<uint32_t>(size);
      block->nextFree = list;
      list = block;
      if (++listed == Batch(size) || at + 2 * bytes > kSlabBytes) {
        list->bundleSize = listed;
        list->nextBundle = bundles;
        bundles = list;
        list = nullptr;
        listed = 0;
      }
#ifdef VESK_HANDLE_MEMORY_ASAN
      ASAN_POISON_MEMORY_REGION(block->object(), bytes - kHeaderBytes);
#endif
    }
    range.slabSize[slabIndex].store(static_cast<uint8_t>(size + 1), std::memory_order_release);
    return bundles;
  }

  // The range, reserved once without memory behind it.
  bool Reserved() REQUIRES(rangeMutex_) {
    if (range.base.load(std::memory_order_relaxed) != 0) return true;
    if (reserveFailed_) return false;
    void* const reserved = mmap(nullptr, kHandleMemoryBytes, PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      reserveFailed_ = true;
      return false;
    }
    range.base.store(reinterpret_cast<uintptr_t>(reserved), std::memory_order_relaxed);
    return true;
  }

  Mutex rangeMutex_;
  size_t cut_ GUARDED_BY(rangeMutex_) = 0;  // Cut into slabs up to here.
  bool reserveFailed_ GUARDED_BY(rangeMutex_) = false;
  Shelf shelves_[kSizes];
};

HandleArena& HandleArena::Arena() {
  static NoDestructor<HandleArena> arena;
  return *arena;
}

// Where a close waits for the calls in its handle of handle memory to leave; the last to leave a
// closing handle signals it.
struct CloseWait {
  Mutex mutex;
  CondVar callsLeft;
};

CloseWait& closeWait() {
  static NoDestructor<CloseWait> wait;
  return *wait;
}

// A block's object, or null for none.
void* TakeBlock(size_t size) {
  HandleBlock* const block = HandleArena::Take(size);
  if (block == nullptr) return nullptr;
#ifdef VESK_HANDLE_MEMORY_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block->object(), size);
#endif
  return block->object();
}

// Whether `object` was a block's, which is then given back.
bool GaveBlock(void* object) {
  HandleBlock* const block = BlockAt(object);
  if (block == nullptr) return false;
#ifdef VESK_HANDLE_MEMORY_ASAN
  ASAN_POISON_MEMORY_REGION(object, kBlockBytes[block->size] - kHeaderBytes);
#endif
  HandleArena::Give(block);
  return true;
}

// Where a close that has marked its block stands: an open made meanwhile (EnterHandle) kept the
// object, and the close is then one of several; or no call is left in it; or calls still are.
enum class CloseSettled { kReopened, kFree, kBusy };
CloseSettled SettleClose(HandleBlock* block) {
  for (;;) {
    uint64_t now = block->state.load(std::memory_order_seq_cst);
    if ((now & kClosing) == 0) {
      if (block->state.compare_exchange_weak(now, now - kOneOpen)) return CloseSettled::kReopened;
      continue;
    }
    return block->CallsIn() == 0 ? CloseSettled::kFree : CloseSettled::kBusy;
  }
}

}  // namespace

void* HandleMemory::operator new(size_t size) {
  void* const object = TakeBlock(size);
  return object != nullptr ? object : ::operator new(size);
}

void* HandleMemory::operator new(size_t size, std::align_val_t alignment) {
  void* const object = static_cast<size_t>(alignment) <= kHeaderBytes ? TakeBlock(size) : nullptr;
  return object != nullptr ? object : ::operator new(size, alignment);
}

void HandleMemory::operator delete(void* object) {
  if (object != nullptr && !GaveBlock(object)) ::operator delete(object);
}

void HandleMemory::operator delete(void* object, std::align_val_t alignment) {
  if (object != nullptr && !GaveBlock(object)) ::operator delete(object, alignment);
}

// The registry: handles in handle memory are told by their block's state word; the others are
// kept in a table, spread over shards by address so that calls on different handles seldom meet at
// a lock.
class HandleRegistry {
 public:
  struct Entry {
    const HandleKind* kind;
    uint32_t opens = 1;  // Each open of a shared object hands the same address out once more.
    uint32_t calls = 0;  // Of all threads.
    bool closing = false;
    std::function<void()> finish;  // For a close left to the last call to leave.
  };

  struct Shard {
    Mutex mutex;
    CondVar callsLeft;  // Signalled when the last call leaves a handle being closed.
    std::unordered_map<const void*, Entry> entries GUARDED_BY(mutex);
  };

  static Shard& ShardOf(const void* handle) {
    static NoDestructor<Shard> shards[kShards];
    const auto bits = reinterpret_cast<uintptr_t>(handle) >> 4;
    return *shards[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kShardBits)];
  }

  // Counts `call`, made on the thread of `thread`, in, or says why not.
  static void Enter(HandleCall& call, const HandleKind& kind, ThreadState& thread) {
    HandleBlock* const block = BlockAt(call.handle_);
    if (block != nullptr) return EnterBlock(call, block, kind, thread);
    EnterTable(call, kind);
  }

  static void Leave(const HandleCall& call) {
    if (call.block_ != nullptr)
      return LeaveBlock(static_cast<HandleBlock*>(call.block_), call.count_);
    LeaveTable(call);
  }

  // With `finish`, from inside a call on the handle, leaves `finish` to the last call and sets
  // `*deferred`.
  static int Close(const void* handle, const HandleKind& kind, const std::function<int()>* mayClose,
                   std::function<void()>* finish, bool* deferred) {
    HandleCall probe(handle, kind);  // Refuses what no call could use, and counts this one in.
    return Close(probe, mayClose, finish, deferred);
  }

  // As above, by a call in the handle, which the close takes over as its probe.
  static int Close(HandleCall& probe, const std::function<int()>* mayClose,
                   std::function<void()>* finish, bool* deferred) {
    if (!probe) return probe.error();
    if (probe.why_ == HandleCall::kForgotten) return EINVAL;  // It closed the handle already.
    const bool fromInside = HandleCall::OnThisThread(
        static_cast<const ThreadState*>(probe.thread_)->innermostCall, probe.handle_, &probe);
    if (fromInside && finish == nullptr) return EDEADLK;
    if (probe.block_ != nullptr) return CloseBlock(probe, fromInside, mayClose, finish, deferred);
    return CloseTable(probe, fromInside, mayClose, finish, deferred);
  }

  static void EnterHandleOf(const void* handle, const HandleKind& kind) {
    HandleBlock* const block = BlockAt(handle);
    if (block != nullptr) return EnterHandleInBlock(block, kind);
    EnterHandleInTable(handle, kind);
  }

 private:
  static constexpr int kShardBits = 6;
  static constexpr int kShards = 1 << kShardBits;

  static void Refuse(HandleCall& call, decltype(HandleCall::why_) why) {
    call.why_ = why;
    call.error_ = EINVAL;
  }

  // ---- Handle memory: a call is a load of the state word, its count's increment, and a second
  // load, which tells it whether a close began before the increment (then the close may not have
  // seen it). Every access that pairs a count with the state is sequentially consistent, so that
  // either the close sees the call counted or the call sees the close.

  static void EnterBlock(HandleCall& call, HandleBlock* block, const HandleKind& kind,
                         ThreadState& thread) {
    uint64_t state = block->state.load(std::memory_order_acquire);
    if (KindOf(state) != &kind || (state & kClosing) != 0) {
      if (!Admits(call, block, state, kind)) return;
    }
    std::atomic<int64_t>* count = &block->calls;
    if (CallStripe* const striped = block->stripes.load(std::memory_order_acquire)) {
      count = &striped[CallStripeOf(thread)].calls;
    }
    count->fetch_add(1, std::memory_order_seq_cst);
    state = block->state.load(std::memory_order_seq_cst);
    if (KindOf(state) != &kind || (state & kClosing) != 0) {
      if (!Admits(call, block, state, kind)) return LeaveBlock(block, count);
    }
    call.block_ = block;
    call.count_ = count;
  }

  // For a state that is not simply live of `kind`: whether the call goes on (a call nested in one
  // on a handle being closed); else `call` says why not.
  static bool Admits(HandleCall& call, HandleBlock* block, uint64_t state, const HandleKind& kind) {
    const HandleKind* const found = KindOf(state);
    if (found == nullptr) {
      Refuse(call, HandleCall::kUnknown);
    } else if (found != &kind) {
      call.other_ = found;
      Refuse(call, HandleCall::kOtherKind);
    } else if (HandleCall::OnThisThread(call.handle_)) {
      // A call nested in one that is in the handle already goes on, so that a callback's own call
      // on a handle that its caller is closing still ends the work it was called for.
      return true;
    } else {
      Refuse(call, HandleCall::kClosing);
    }
    (void)block;
    return false;
  }

  static void LeaveBlock(HandleBlock* block, std::atomic<int64_t>* count) {
    count->fetch_sub(1, std::memory_order_seq_cst);
    uint64_t state = block->state.load(std::memory_order_seq_cst);
    if ((state & kClosing) == 0) return;
    if ((state & kFinishing) == 0) {
      CloseWait& wait = closeWait();
      MutexLock lock(wait.mutex);
      wait.callsLeft.SignalAll();
      return;
    }
    // The last call to leave carries the close out, once, whichever call that is.
    while ((state & kFinishing) != 0) {
      if (block->CallsIn() != 0) return;
      if (block->state.compare_exchange_weak(state, Forgotten(state), std::memory_order_seq_cst)) {
        std::function<void()>* const finish =
            block->finish.exchange(nullptr, std::memory_order_acq_rel);
        (*finish)();
        delete finish;
        return;
      }
    }
  }

  // The state once the close of one open is done: no handle, unless an open came since.
  static uint64_t Forgotten(uint64_t state) {
    if (Opens(state) > 1) return (state - kOneOpen) & ~(kClosing | kFinishing);
    return 0;
  }

  static int CloseBlock(HandleCall& probe, bool fromInside, const std::function<int()>* mayClose,
                        std::function<void()>* finish, bool* deferred) {
    auto* const block = static_cast<HandleBlock*>(probe.block_);
    uint64_t state = block->state.load(std::memory_order_seq_cst);
    for (;;) {
      if ((state & kClosing) != 0) return EINVAL;  // Another close came first.
      if (Opens(state) > 1) {
        // The object stays for its other opens, and the calls in it go on.
        if (block->state.compare_exchange_weak(state, state - kOneOpen)) return 0;
        continue;
      }
      if (fromInside) {
        if (!block->state.compare_exchange_weak(state, state | kClosing | kFinishing)) continue;
        // No call can be the last before this thread's own, which is counted, leaves.
        block->finish.store(new std::function<void()>(std::move(*finish)),
                            std::memory_order_release);
        *deferred = true;
        return 0;
      }
      if (block->state.compare_exchange_weak(state, state | kClosing)) break;
    }
    // The probe is no call that a close waits for.
    probe.count_->fetch_sub(1, std::memory_order_seq_cst);
    probe.why_ = HandleCall::kForgotten;
    // A handle with calls still in it is waited for under the lock at which the last of them
    // signals; one with none, as most are by their close, goes without that process-wide lock.
    CloseSettled settled = SettleClose(block);
    if (settled == CloseSettled::kBusy) {
      CloseWait& wait = closeWait();
      MutexLock lock(wait.mutex);
      while ((settled = SettleClose(block)) == CloseSettled::kBusy) {
        wait.callsLeft.Wait(wait.mutex);
      }
    }
    if (settled == CloseSettled::kReopened) return 0;
    if (mayClose != nullptr && *mayClose) {
      if (const int err = (*mayClose)()) {
        state = block->state.load(std::memory_order_seq_cst);
        while (!block->state.compare_exchange_weak(state, state & ~kClosing)) {
        }
        return err;
      }
    }
    state = block->state.load(std::memory_order_seq_cst);
    while (!block->state.compare_exchange_weak(state, Forgotten(state))) {
    }
    return 0;
  }

  static void EnterHandleInBlock(HandleBlock* block, const HandleKind& kind) {
    if (kind.manyThreads && block->stripes.load(std::memory_order_acquire) == nullptr) {
      // Kept with the block for whatever lives there next.
      CallStripe* expected = nullptr;
      auto* const striped = new CallStripe[kCallStripes];
      if (!block->stripes.compare_exchange_strong(expected, striped, std::memory_order_acq_rel)) {
        delete[] striped;
      }
    }
    const uint64_t opened = StateOf(kind);
    uint64_t state = block->state.load(std::memory_order_acquire);
    for (;;) {
      uint64_t next = opened;
      bool reopened = false;
      if (KindOf(state) == &kind) {
        // The same object opened again, even while its last close waits for the calls in it: that
        // close then leaves it to this open.
        next = state + kOneOpen;
        if ((state & kClosing) != 0 && (state & kFinishing) == 0) {
          next &= ~kClosing;
          reopened = true;
        }
      }
      // Else the block is new to this kind, or its object went without its close.
      if (!block->state.compare_exchange_weak(state, next, std::memory_order_seq_cst)) continue;
      if (reopened) {
        CloseWait& wait = closeWait();
        MutexLock lock(wait.mutex);
        wait.callsLeft.SignalAll();
      }
      return;
    }
  }

  // ---- The table.

  static void EnterTable(HandleCall& call, const HandleKind& kind) {
    Shard& shard = ShardOf(call.handle_);
    MutexLock lock(shard.mutex);
    const auto found = shard.entries.find(call.handle_);
    if (found == shard.entries.end()) return Refuse(call, HandleCall::kUnknown);
    Entry& entry = found->second;
    if (entry.kind != &kind) {
      call.other_ = entry.kind;
      return Refuse(call, HandleCall::kOtherKind);
    }
    // As for a block (Admits).
    if (entry.closing && !HandleCall::OnThisThread(call.handle_)) {
      return Refuse(call, HandleCall::kClosing);
    }
    ++entry.calls;
  }

  static void LeaveTable(const HandleCall& call) {
    std::function<void()> finish;
    {
      Shard& shard = ShardOf(call.handle_);
      MutexLock lock(shard.mutex);
      const auto found = shard.entries.find(call.handle_);
      if (found == shard.entries.end()) return;  // Entered again over the top: see EnterHandle.
      Entry& entry = found->second;
      if (--entry.calls != 0 || !entry.closing) return;
      if (!entry.finish) {
        shard.callsLeft.SignalAll();
        return;
      }
      finish = std::move(entry.finish);
      Forget(shard, found);
    }
    if (finish) finish();
  }

  static int CloseTable(HandleCall& probe, bool fromInside, const std::function<int()>* mayClose,
                        std::function<void()>* finish, bool* deferred) {
    const void* const handle = probe.handle_;
    Shard& shard = ShardOf(handle);
    MutexLock lock(shard.mutex);
    Entry& entry = shard.entries.at(handle);
    --entry.calls;  // The probe is no call that a close waits for.
    probe.why_ = HandleCall::kForgotten;
    if (entry.closing) return EINVAL;  // Another close came first.
    if (fromInside && entry.opens == 1) {
      entry.closing = true;
      entry.finish = std::move(*finish);
      *deferred = true;
      return 0;
    }
    // An open made while this close waits (EnterHandle) keeps the object, and this close is then
    // one of several.
    for (;;) {
      if (entry.opens > 1) {
        --entry.opens;  // The object stays for its other opens, and the calls in it go on.
        return 0;
      }
      entry.closing = true;
      if (entry.calls == 0) break;
      shard.callsLeft.Wait(shard.mutex);
    }
    if (mayClose != nullptr && *mayClose) {
      int err = 0;
      {
        MutexUnlock unlock(shard.mutex);
        err = (*mayClose)();
      }
      if (err != 0) {
        entry.closing = false;
        return err;
      }
    }
    Forget(shard, shard.entries.find(handle));
    return 0;
  }

  // The close of the last open: the entry goes, unless an open came since.
  static void Forget(Shard& shard, std::unordered_map<const void*, Entry>::iterator found)
      REQUIRES(shard.mutex) {
    Entry& entry = found->second;
    if (entry.opens > 1) {
      --entry.opens;
      entry.closing = false;
    } else {
      shard.entries.erase(found);
    }
  }

  static void EnterHandleInTable(const void* handle, const HandleKind& kind) {
    Shard& shard = ShardOf(handle);
    MutexLock lock(shard.mutex);
    const auto [found, entered] = shard.entries.try_emplace(handle, Entry{&kind});
    if (entered) return;
    Entry& entry = found->second;
    if (entry.kind == &kind) {
      // As for a block (EnterHandleInBlock).
      ++entry.opens;
      if (entry.closing && !entry.finish) {
        entry.closing = false;
        shard.callsLeft.SignalAll();
      }
    } else {
      // An object that went without its close, whose address a new one has now.
      entry = Entry{&kind};
    }
  }
};

void EnterHandle(const void* handle, const HandleKind& kind) {
  HandleRegistry::EnterHandleOf(handle, kind);
}

HandleCall::HandleCall(const void* handle, const HandleKind& kind) : handle_(handle), kind_(&kind) {
  if (InForkedChild()) {
    why_ = kForkedChild;
    error_ = ECHILD;
  } else if (handle == nullptr) {
    why_ = kNull;
    error_ = EINVAL;
  } else {
    // The thread's storage is read once a call: its end finds it here.
    ThreadState& thread = threadState;
    HandleRegistry::Enter(*this, kind, thread);
    if (error_ == 0) {
      thread_ = &thread;
      outer_ = thread.innermostCall;
      thread.innermostCall = this;
    }
  }
}

HandleCall::~HandleCall() {
  if (error_ != 0) return;
  static_cast<ThreadState*>(thread_)->innermostCall = outer_;
  if (why_ != kForgotten) HandleRegistry::Leave(*this);
}

std::string HandleCall::Refusal(const char* call) const {
  const std::string handle = std::string(call) + ": the " + kind_->name + " handle ";
  std::string reason;
  RefusalReason why = RefusalReason::kNull;
  switch (why_) {
    case kNone:
    case kForgotten:
      return "";
    case kNull:
      reason = handle + "is null";
      break;
    case kUnknown:
      why = RefusalReason::kUnknown;
      reason = handle + "is not a live handle: it was never handed out, or it was destroyed";
      break;
    case kOtherKind:
      why = RefusalReason::kOtherKind;
      reason = handle + "is a " + other_->name + ", not a " + kind_->name;
      break;
    case kClosing:
      why = RefusalReason::kClosing;
      reason = handle + "is being closed";
      break;
    case kForkedChild:
      why = RefusalReason::kForkedChild;
      reason = handle + "belongs to the parent of this child of fork(), whose threads serve it";
      break;
  }
  const char* const words = kind_->words == nullptr ? nullptr : kind_->words(*kind_, call, why);
  return words == nullptr ? reason : std::string(words) + " (" + reason + ")";
}

const char* HandleCall::otherKind() const { return other_ == nullptr ? "" : other_->name; }

bool HandleCall::OnThisThread(const void* handle) { return OnThisThread(handle, nullptr); }

bool HandleCall::OnThisThread(const void* handle, const HandleCall* besides) {
  return OnThisThread(threadState.innermostCall, handle, besides);
}

bool HandleCall::OnThisThread(const HandleCall* innermost, const void* handle,
                              const HandleCall* besides) {
  for (const HandleCall* call = innermost; call != nullptr; call = call->outer_) {
    if (call != besides && call->handle_ == handle) return true;
  }
  return false;
}

int CreateRefused(const char* call) { return RefusedInForkedChild(call) ? ECHILD : 0; }

int CloseHandle(const void* handle, const HandleKind& kind, const std::function<int()>& mayClose) {
  return HandleRegistry::Close(handle, kind, &mayClose, nullptr, nullptr);
}

int CloseHandle(HandleCall& call, const std::function<int()>& mayClose) {
  return HandleRegistry::Close(call, &mayClose, nullptr, nullptr);
}

int CloseHandleWhenFree(const void* handle, const HandleKind& kind, std::function<void()> finish) {
  bool deferred = false;
  const int err = HandleRegistry::Close(handle, kind, nullptr, &finish, &deferred);
  if (err == 0 && !deferred) finish();
  return err;
}

}  // namespace vesk::fs
