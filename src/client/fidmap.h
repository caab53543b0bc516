#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/mutex.h"
#include "client/fid.h"

namespace vesk::fs {

class Inode;

// A caller's note of the chunk it used last, which spares it the map and its lock.
struct SecondaryFid {
  static constexpr uint64_t kNoChunk = std::numeric_limits<uint64_t>::max();

  uint64_t chunkIdx = kNoChunk;
  Fid fid;
};

// Where the map gets the chunk fids it lacks. Both return 0 or an error code.
class ChunkFidSource {
 public:
  // Asks for the `fids.size()` chunks from `chunkIndex` on, and sets bit i of `*bitmap` for each
  // `fids[i]` that it fills. Chunks past the end of the file are left out.
  virtual int FetchFidsForChunks(Inode& inode, uint64_t chunkIndex, std::span<Fid> fids,
                                 uint64_t* bitmap) = 0;

  // Has the chunk created unless it exists.
  virtual int AllocateFid(Inode& inode, uint64_t chunkIndex, Fid* newFid) = 0;

 protected:
  ~ChunkFidSource() = default;
};

// Remembers the fids of the chunks of files for 60 seconds, in entries of 64 chunks.
//
// Thread-safe. One thread fills an entry while the others wait; no lock is held across that call.
class Fidmap {
 public:
  static constexpr size_t MaxFids = 64;
  static constexpr size_t FidLruSz = 16384;

  // The fid that holds `offset`; a `cid` of 0 stands for a hole. With `isUpdate` a missing chunk is
  // created. Without it, an offset past the last chunk sets `*eof` and leaves `*fid` and `*sfid`
  // alone. `sfid` and `eof` may be null. Returns 0 or the error of `source`.
  [[nodiscard]] int GetFidForOffset(ChunkFidSource& source, Inode& inode, uint64_t offset,
                                    bool isUpdate, Fid* fid, SecondaryFid* sfid = nullptr,
                                    bool* eof = nullptr) EXCLUDES(mtx_);

  // Forget one chunk, or all of a file, including what a fill under way is about to bring.
  void ClearEntryForOffset(const Inode& inode, uint64_t offset) EXCLUDES(mtx_);
  void ClearAllEntriesForFid(const Fid& primaryFid) EXCLUDES(mtx_);

 private:
  struct EntryKey {
    Fid pfid;
    uint64_t feId;  // The index of the first chunk, divided by MaxFids.

    bool operator==(const EntryKey&) const = default;
  };
  struct EntryKeyHash {
    size_t operator()(const EntryKey& key) const noexcept { return FidHash()(key.pfid) + key.feId; }
  };
  struct FidEntry {
    bool Usable(size_t idx, bool isUpdate) const;
    void Clear(uint64_t bits);

    EntryKey key;
    uint64_t entryCTime = 0;  // Of the last fill, in seconds.
    uint64_t valid = 0;       // A bit for each of `fids` that is known.
    uint64_t cleared = 0;     // The bits that have been cleared since the fill began.
    bool filling = false;
    std::array<Fid, MaxFids> fids{};
  };
  using Entries = std::list<FidEntry>;
  struct Chunk;
  struct Fill;

  int FindChunk(ChunkFidSource& source, const Chunk& chunk, bool isUpdate, std::optional<Fid>* fid)
      EXCLUDES(mtx_);
  Entries::iterator AwaitEntry(const Chunk& chunk) REQUIRES(mtx_);
  Entries::iterator CreateEntry(const Chunk& chunk) REQUIRES(mtx_);
  void BeginFill(Entries::iterator entry) REQUIRES(mtx_);
  void EndFill(Entries::iterator entry, const Fill& fill) REQUIRES(mtx_);

  Mutex mtx_;
  CondVar fillEnded_;
  Entries lru_ GUARDED_BY(mtx_);      // The least recently used first.
  Entries filling_ GUARDED_BY(mtx_);  // Kept apart, so that they are not evicted.
  std::unordered_map<EntryKey, Entries::iterator, EntryKeyHash> map_ GUARDED_BY(mtx_);
};

}  // namespace vesk::fs
