#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "client/fid.h"
#include "client/inode.h"

namespace vesk::fs {

// A client's inodes by fid. It counts the references to open objects, caches the attributes of
// objects that nobody has open, and removes a file that was deleted while open at its last close.
//
// Thread-safe. `itabMtx_` comes after the path cache's mutex and before an inode's own locks; it is
// not held across a flush or a remote call. An operation on a fid without an inode does nothing.
class InodeTab {
 public:
  // From this many inodes on, cached ones are reused. Open ones are never refused room.
  static constexpr size_t LruSz = 12288;
  static constexpr uint32_t kMaxRefs = (1U << 29) - 1;

  explicit InodeTab(TulmClient* client) : client_(client) {}
  InodeTab(const InodeTab&) = delete;
  InodeTab& operator=(const InodeTab&) = delete;
  // Inodes that are still open are left to their holders, who must not use them any more.
  ~InodeTab();

  TulmClient* client() const { return client_; }

  // ---- Entering inodes ----

  // Store attributes that a server has just sent, without opening the object.
  void CacheThisInode(const Fid& fid, const AttrMsg& attr, AskedAt askedAt = kUpToDate);
  void CacheThisInode2(const Fid& fid, const TulmClntFileAttr& fattr, AskedAt askedAt = kUpToDate);

  // Open the object. The result is empty when it has kMaxRefs references already. An inode that
  // is in the table takes `fattr` in the first form and keeps its attributes in the second.
  InodeRef GetInodeWithRef(const Fid& fid, const TulmClntFileAttr& fattr,
                           AskedAt askedAt = kUpToDate);
  InodeRef GetInodeWithRef2(const Fid& fid, const TulmClntFileAttr& fattr,
                            AskedAt askedAt = kUpToDate);
  // Opens the object, whose inode keeps what attributes it has: a new one has none.
  InodeRef GetInodeWithRef(const Fid& fid);
  // Opens an object that has just been created under the directory entry `name`.
  InodeRef AllocateInode(const Fid& fid, const AttrMsg& attr, std::string_view name,
                         AskedAt askedAt = kUpToDate);

  // Forgets a cached inode. With `force` also an open one: it stays with its holders but is no
  // longer found, and loses its mark for delete.
  void Invalidate(const Fid& fid, bool force);

  // ---- Delete on last close ----

  // When the file is open: has its last close call `client->Unlink(parentFid, name)`, and returns
  // one more reference, which holds that off while the caller hides the file. Else empty.
  template <typename Client = TulmClient>
  InodeRef MarkDelete(const Fid& fid, const Fid& parentFid) {
    return MarkDelete(fid, parentFid, [](TulmClient* client, const Fid& parent, const char* name) {
      return static_cast<Client*>(client)->Unlink(parent, name, /*seen=*/true);
    });
  }
  using UnlinkFunction = int (*)(TulmClient*, const Fid& parent, const char* name);
  InodeRef MarkDelete(const Fid& fid, const Fid& parentFid, UnlinkFunction unlink);
  // For a file that could not be hidden after all.
  void UnmarkDelete(const Fid& fid);
  bool IsMarkedForDelete(const Fid& fid);

  // Tells an open inode where its directory entry has moved.
  void RenameInInode(const Fid& fid, const Fid& newParent, std::string_view newName);

  // ---- Cached attributes ----

  // Copies the attributes to `fattr` (may be null) and returns 0, or returns 1 when there are none.
  // They are good for 2 seconds, after which those of an object that is not open are dropped; those
  // of an open one stay `*usable`, except with `isFuse`.
  int FillFattrFromInodeCache(const Fid& fid, TulmClntFileAttr* fattr, bool isFuse,
                              bool* usable = nullptr);

  // 0 with the size of an open file; -1 for any other.
  int FileSizeFromCache(const Fid& fid, uint64_t* size);

  void UpdateFattrMTime(const Fid& fid, const AttrMsg& attr);

  // ---- Write buffers and cached data ----

  bool HasPendingBuffers(const Fid& fid);

  // Wait for all buffered writes, or for those up to `offset`, and return the write error. The
  // second form also makes readers drop what they hold from `offset` on.
  int FlushBuffers(const Fid& fid);
  int FlushBuffers(const Fid& fid, uint64_t offset);

  // Waits for all buffered writes and makes `size` the cached size. False without an inode.
  // `previousSize`, when given, receives the size that was replaced.
  bool FlushBuffersOnTruncate(const Fid& fid, uint64_t size, uint64_t* previousSize = nullptr);

  // Makes readers drop what they hold from `offset`, or from the file's end if that comes first.
  void IncrementVersion(const Fid& fid, uint64_t offset);

  // The inodes in memory, whether open, cached or spare.
  size_t numInodes() EXCLUDES(itabMtx_);

  // Whether anybody holds an inode: an open file or table, a write or put buffer, a job on its way,
  // or the last close that still removes a file. Once this is false and nobody can reach the
  // client any more, nothing will touch the table again.
  bool AnyHeld() const { return heldRefs_.load(std::memory_order_acquire) != 0; }

 private:
  friend class InodeRef;

  // What is left of a written file after its last close, for replies that are still on their way.
  struct ClosedFile {
    Fid fid;
    uint64_t size;
    MonotonicClock::time_point lastWriteDone;
    MonotonicClock::time_point closed;
  };
  static constexpr size_t kMaxClosedFiles = 4096;

  template <typename SetAttrs>
  InodeRef CreateOrUpdate(const Fid& fid, bool getRef, bool updateIfCreated, AskedAt askedAt,
                          SetAttrs setAttrs) EXCLUDES(itabMtx_);
  Inode* Create(const Fid& fid) REQUIRES(itabMtx_);
  Inode* LruPopHead() REQUIRES(itabMtx_);
  Inode* Find(const Fid& fid) REQUIRES(itabMtx_);
  Inode* FindOpen(const Fid& fid) REQUIRES(itabMtx_);
  // A reference that keeps the inode in place without opening it.
  InodeRef Borrow(const Fid& fid) EXCLUDES(itabMtx_);
  InodeRef TakeRef(Inode* inode) REQUIRES(itabMtx_);
  void AddRef(Inode* inode) EXCLUDES(itabMtx_);
  void Release(Inode* inode) EXCLUDES(itabMtx_);
  bool ReleaseUnlessLast(Inode* inode) EXCLUDES(itabMtx_);
  void Forget(Inode* inode) REQUIRES(itabMtx_);
  void LruPop(Inode* inode) REQUIRES(itabMtx_);
  void RememberWrites(const Inode& inode) REQUIRES(itabMtx_);
  void RecallWrites(Inode* inode, AskedAt askedAt, bool created) REQUIRES(itabMtx_);

  TulmClient* const client_;

  // The references of all inodes. It falls last in each release, after the unlink at a last close,
  // so that nothing of the table is touched once it reads 0.
  std::atomic<uint64_t> heldRefs_ = 0;

  Mutex itabMtx_;
  std::unordered_map<Fid, Inode*, FidHash> itab_ GUARDED_BY(itabMtx_);
  // The inodes without references: spare ones first, then the cached ones, oldest first.
  IntrusiveList<Inode> lru_ GUARDED_BY(itabMtx_);
  size_t numInodes_ GUARDED_BY(itabMtx_) = 0;
  // A ring, allocated whole at the first write, so that the memory of a busy client stays flat.
  std::vector<ClosedFile> closedFiles_ GUARDED_BY(itabMtx_);
  size_t closedNext_ GUARDED_BY(itabMtx_) = 0;  // The slot that the next closed file takes.
};

}  // namespace vesk::fs
