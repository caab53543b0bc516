#include "client/fidmap.h"

#include <cerrno>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "client/inode.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t FidEntryTimeout = 60;  // In seconds.
constexpr uint64_t kAllSlots = ~uint64_t{0};

constexpr uint64_t SlotBit(size_t idx) { return uint64_t{1} << idx; }

// The chunk that holds `offset`; nothing where the file's own fid does.
std::optional<uint64_t> ChunkIndexOf(const Inode& inode, uint64_t offset) {
  if (offset < PrimaryFileSizeMax) return std::nullopt;
  const uint64_t chunkSize = inode.chunkSize();
  if (chunkSize == 0) return std::nullopt;
  return offset / chunkSize;
}

}  // namespace

// The chunk that a caller is after.
struct Fidmap::Chunk {
  EntryKey key() const { return {inode.primaryFid(), index / MaxFids}; }
  size_t idx() const { return index % MaxFids; }

  Inode& inode;
  uint64_t offset;
  uint64_t index;
};

// What the file server says about an entry's chunks, gathered without the lock.
struct Fidmap::Fill {
  void Fetch(ChunkFidSource& source, const Chunk& chunk) {
    TRACE(Fidmap, Debug, "GetFidForOffset: File %s, FetchFids for off %llu, idx %lld",
          chunk.inode.name(), chunk.offset, chunk.idx());
    err = source.FetchFidsForChunks(chunk.inode, chunk.index - chunk.idx(), fids, &known);
    replaced = kAllSlots;
  }

  void Allocate(ChunkFidSource& source, const Chunk& chunk) {
    TRACE(Fidmap, Debug,
          "GetFidForOffset: File %s, AllocateFid for %llu.%llu.%llu, off %llu, idx %lld",
          chunk.inode.name(), FID_ARGS(chunk.inode.primaryFid()), chunk.offset, chunk.idx());
    err = source.AllocateFid(chunk.inode, chunk.index, &fids[chunk.idx()]);
    replaced = known = SlotBit(chunk.idx());
  }

  int err = ENOMEM;       // Until the source has returned.
  uint64_t replaced = 0;  // The slots that were asked about,
  uint64_t known = 0;     // and those of them that have a fid.
  std::array<Fid, MaxFids> fids{};
};

bool Fidmap::FidEntry::Usable(size_t idx, bool isUpdate) const {
  const bool fresh = WallSeconds() < entryCTime + FidEntryTimeout;
  const bool needsStorage = isUpdate && fids[idx].cid == 0;
  return fresh && (valid & SlotBit(idx)) != 0 && !needsStorage;
}

void Fidmap::FidEntry::Clear(uint64_t bits) {
  valid &= ~bits;
  cleared |= bits;
}

int Fidmap::GetFidForOffset(ChunkFidSource& source, Inode& inode, uint64_t offset, bool isUpdate,
                            Fid* fid, SecondaryFid* sfid, bool* eof) {
  TRACE(Fidmap, Debug, "GetFidForOffset: File %s, Looking for fid at offset %lu", inode.name(),
        offset);
  if (eof != nullptr) *eof = false;

  const std::optional<uint64_t> chunkIdx = ChunkIndexOf(inode, offset);
  if (!chunkIdx) {
    TRACE(Fidmap, Debug, "GetFidForOffset: File %s, Copying from primaryFid for offset ",
          inode.name());
    *fid = inode.primaryFid();
    return 0;
  }
  // A note of a hole proves nothing: a write may have filled the hole since, or be about to.
  if (sfid != nullptr && sfid->chunkIdx == *chunkIdx && sfid->fid.cid != 0) {
    TRACE(Fidmap, Debug, "GetFidForOffset: File %s, Copying from sfid for offset ", inode.name());
    *fid = sfid->fid;
    return 0;
  }

  std::optional<Fid> found;
  if (int err = FindChunk(source, {inode, offset, *chunkIdx}, isUpdate, &found)) return err;
  if (found) {
    *fid = *found;
    if (sfid != nullptr) *sfid = {*chunkIdx, *found};
  } else if (eof != nullptr) {
    *eof = true;
  }
  return 0;
}

int Fidmap::FindChunk(ChunkFidSource& source, const Chunk& chunk, bool isUpdate,
                      std::optional<Fid>* fid) {
  MutexLock lock(mtx_);
  const auto entry = AwaitEntry(chunk);
  if (entry->Usable(chunk.idx(), isUpdate)) {
    lru_.splice(lru_.end(), lru_, entry);
    *fid = entry->fids[chunk.idx()];
    TRACE(Fidmap, Debug,
          "GetFidForOffset: File %s, Found valid fid in cache for off %llu, idx %lld",
          chunk.inode.name(), chunk.offset, chunk.idx());
    return 0;
  }

  BeginFill(entry);
  Fill fill;
  {
    // Others wait for the entry, so the fill ends even when memory runs out in it.
    ScopeExit end([&] {
      mtx_.AssertHeld();
      EndFill(entry, fill);
    });
    MutexUnlock unlock(mtx_);
    isUpdate ? fill.Allocate(source, chunk) : fill.Fetch(source, chunk);
  }
  if (fill.err == 0 && (fill.known & SlotBit(chunk.idx())) != 0) *fid = fill.fids[chunk.idx()];
  return fill.err;
}

// The chunk's entry, which may be new, once nobody is filling it.
Fidmap::Entries::iterator Fidmap::AwaitEntry(const Chunk& chunk) {
  for (;;) {
    const auto found = map_.find(chunk.key());
    if (found == map_.end()) return CreateEntry(chunk);
    if (!found->second->filling) return found->second;
    fillEnded_.Wait(mtx_);
  }
}

Fidmap::Entries::iterator Fidmap::CreateEntry(const Chunk& chunk) {
  TRACE(Fidmap, Debug, "GetFidForOffset: File %s, reusing an LRU FidEntry in cache for off %llu",
        chunk.inode.name(), chunk.offset);
  if (map_.size() > FidLruSz && !lru_.empty()) {
    map_.erase(lru_.front().key);
    lru_.pop_front();
  }
  const auto entry = lru_.insert(lru_.end(), {.key = chunk.key()});
  map_.emplace(entry->key, entry);
  return entry;
}

void Fidmap::BeginFill(Entries::iterator entry) {
  entry->filling = true;
  entry->cleared = 0;
  filling_.splice(filling_.end(), lru_, entry);
}

void Fidmap::EndFill(Entries::iterator entry, const Fill& fill) {
  fillEnded_.SignalAll();
  if (fill.err != 0) {
    map_.erase(entry->key);
    filling_.erase(entry);
    return;
  }
  for (size_t idx = 0; idx < MaxFids; ++idx) {
    if ((fill.known & SlotBit(idx)) != 0) entry->fids[idx] = fill.fids[idx];
  }
  // What was cleared meanwhile, by a truncation say, may be older in the reply than on the server.
  entry->valid = (entry->valid & ~fill.replaced) | (fill.known & ~entry->cleared);
  entry->entryCTime = WallSeconds();
  entry->filling = false;
  lru_.splice(lru_.end(), filling_, entry);
}

void Fidmap::ClearEntryForOffset(const Inode& inode, uint64_t offset) {
  const std::optional<uint64_t> chunkIdx = ChunkIndexOf(inode, offset);
  if (!chunkIdx) return;
  MutexLock lock(mtx_);
  const auto found = map_.find({inode.primaryFid(), *chunkIdx / MaxFids});
  if (found == map_.end()) return;
  found->second->Clear(SlotBit(*chunkIdx % MaxFids));
  TRACE(Fidmap, Debug, "ClearEntryForOffset: File %s, invalidating fid for offset %llu",
        inode.name(), offset);
}

void Fidmap::ClearAllEntriesForFid(const Fid& primaryFid) {
  MutexLock lock(mtx_);
  for (const auto& [key, entry] : map_) {
    if (key.pfid == primaryFid) entry->Clear(kAllSlots);
  }
}

}  // namespace vesk::fs
