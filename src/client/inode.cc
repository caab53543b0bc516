/*
 * Keeps a client's cached view of one file and the counted references that hold it open.
 * References are counted by the owning table, while the attributes, the version and the lowest
 * overwritten offset sit here under `sizeLock_`. Server replies are merged into the cached
 * attributes rather than trusted outright, since local writes may be ahead of them. Flushing is
 * handed to the write-buffer state, which exists only once something has been written.
 */
#include "client/inode.h"

#include <algorithm>

#include "base/clock.h"
#include "client/inode_table.h"
#include "common.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxTracedName = 254;

}  // namespace

InodeRef::InodeRef(Inode& inode) : inode_(&inode) { inode.table_->AddRef(inode_); }

InodeRef::InodeRef(const InodeRef& other) : inode_(other.inode_) {
  if (inode_ != nullptr) inode_->table_->AddRef(inode_);
}

void InodeRef::reset() {
  // Detach empties this object before the table is called, so a second reset finds null and does
  // nothing.
  if (Inode* inode = Detach()) inode->table_->Release(inode);
}

void InodeRef::ResetUnlessLast() {
  // When this is the last reference it stays held, and a later reset or the destructor releases
  // it.
  if (inode_ != nullptr && inode_->table_->ReleaseUnlessLast(inode_)) inode_ = nullptr;
}

Inode::Inode(InodeTab* table, const Fid& fid) : table_(table), primaryFid_(fid) {
  fattr_.fid = fid;
}

TulmClient* Inode::client() const { return table_->client(); }

TulmClntFileAttr Inode::fattr() const {
  MutexLock lock(sizeLock_);
  return fattr_;
}

Inode::DataAttrs Inode::dataAttrs() const {
  MutexLock lock(sizeLock_);
  return {.fileSize = fattr_.fileSize,
          .chunkSize = fattr_.chunkSize,
          .mode = fattr_.mode,
          .compressorType = fattr_.compressorType,
          .canCompress = fattr_.canCompress,
          .wireSecurityEnabled = fattr_.wireSecurityEnabled};
}

std::string Inode::name() const {
  MutexLock lock(sizeLock_);
  return fattr_.name;
}

void Inode::setName(std::string_view name) {
  MutexLock lock(sizeLock_);
  fattr_.name = name.substr(0, kMaxTracedName);
}

void Inode::SetAttrs(const TulmClntFileAttr& attr, bool touch, AskedAt askedAt) {
  TulmClntFileAttr copy = attr;
  MutexLock lock(sizeLock_);
  // A record from a server has no name, and must not make an open file forget its own.
  if (copy.name.empty()) copy.name.swap(fattr_.name);
  // From here `copy` holds the previous record, which is where the old size comes from below.
  // Declared before the lock, it is destroyed after the unlock.
  std::swap(fattr_, copy);
  hasAttrs_ = true;
  KeepWrittenSize(copy.fileSize, askedAt);
  if (touch) Touch();
}

void Inode::SetAttrsFromMsg(const AttrMsg& attr, bool touch, AskedAt askedAt) {
  MutexLock lock(sizeLock_);
  const uint64_t sizeBefore = fattr_.fileSize;
  GetAttrFromMsg(attr, &fattr_);
  hasAttrs_ = true;
  KeepWrittenSize(sizeBefore, askedAt);
  if (touch) Touch();
}

void Inode::KeepWrittenSize(uint64_t sizeBefore, AskedAt askedAt) {
  if (sizeBefore <= fattr_.fileSize) return;
  // The order of the two tests matters: the data path stamps `lastWriteDone_` before a buffer
  // stops being pending, so a write that the first test just misses is seen by the second. With
  // 100 cached and 60 in the reply, either test restores 100.
  if (HasPendingBuffers() || lastWriteDone_.load() >= askedAt) fattr_.fileSize = sizeBefore;
}

void Inode::Touch() { lastTouched_ = WallSeconds(); }

bool Inode::hasAttrs() const {
  MutexLock lock(sizeLock_);
  return hasAttrs_;
}

void Inode::SetParent(const Fid& parent) {
  parentFid_ = parent;
  MutexLock lock(sizeLock_);
  fattr_.parentFid = parent;
}

uint64_t Inode::ExchangeFileSize(uint64_t size) {
  MutexLock lock(sizeLock_);
  return std::exchange(fattr_.fileSize, size);
}

void Inode::UpdateAttrsExceptFiletypeSize(const AttrMsg& attr) {
  MutexLock lock(sizeLock_);
  const FileType type = fattr_.fileType;
  const uint64_t size = fattr_.fileSize;
  const uint64_t mtime = fattr_.mtime;
  GetAttrFromMsg(attr, &fattr_);
  fattr_.fileType = type;
  fattr_.fileSize = size;
  fattr_.mtime = std::max(fattr_.mtime, mtime);
}

void Inode::UpdateFattrMTime(const AttrMsg& attr) {
  if (!attr.has_mtime()) return;
  const uint64_t mtime = FileTimeToMillis(attr.mtime());
  MutexLock lock(sizeLock_);
  if (fattr_.mtime < mtime) {
    fattr_.mtime = mtime;
    TRACE(Inode, Debug, "mtime in millisec =  %llu", mtime);
  }
}

void Inode::set_filesize(uint64_t size) {
  MutexLock lock(sizeLock_);
  fattr_.fileSize = std::max(fattr_.fileSize, size);
}

uint64_t Inode::NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const {
  const DataAttrs attrs = dataAttrs();
  const uint64_t lastByte = attrs.fileSize > 0 ? attrs.fileSize - 1 : 0;
  if (start > lastByte) return 0;
  // Clamping the length to what remains of the file keeps `start + len` from overflowing. A `len`
  // of 0 counts as one byte.
  const uint64_t end = start + std::min(len > 0 ? len - 1 : 0, lastByte - start);

  uint64_t numChunks = 1;
  if (attrs.chunkSize != 0) {
    // With chunks of 100, start 150 and len 200 in a long file, end is 349, and 1 + 3 - 1 gives 3
    // chunks.
    numChunks += end / attrs.chunkSize - start / attrs.chunkSize;
    const bool leavesPrimary = start < PrimaryFileSizeMax && end >= PrimaryFileSizeMax;
    // When chunks are larger than the primary piece, its border falls inside chunk 0, where the
    // division above does not see it.
    if (usePrimaryFid && leavesPrimary && attrs.chunkSize > PrimaryFileSizeMax) ++numChunks;
  }
  TRACE(Inode, Debug, "NumChunks: File %s, start off = %llu len = %llu, numChunks = %lld", name(),
        start, len, numChunks);
  return numChunks;
}

uint64_t Inode::version() const {
  MutexLock lock(sizeLock_);
  return version_;
}

bool Inode::isRangeOverwritten(uint64_t endPos, uint64_t versionRead) const {
  MutexLock lock(sizeLock_);
  // `minSeen_` only ever falls, so one low overwrite makes later checks more cautious, never less.
  // After IncrementVersion(4096), a page read at the earlier version stays good if it ends at
  // 4095, but not at 8191.
  return endPos >= minSeen_ && versionRead != version_;
}

void Inode::IncrementVersion(uint64_t offset) {
  MutexLock lock(sizeLock_);
  minSeen_ = std::min(minSeen_, offset);
  ++version_;
}

int Inode::FlushBuffers(uint64_t flushToPos, bool wait) {
  InodeWrites* writes = writes_.get();
  return writes != nullptr ? writes->FlushBuffers(flushToPos, wait) : 0;
}

// KeepWrittenSize calls this with `sizeLock_` held, so it must not take that lock.
bool Inode::HasPendingBuffers() const {
  const InodeWrites* writes = writes_.get();
  return writes != nullptr && writes->HasPendingBuffers();
}

}  // namespace vesk::fs
