#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/intrusive_list.h"
#include "client/fid.h"
#include "client/identity.h"
#include "client/inode.h"
#include "client/write_queue.h"
#include "data/blocks.h"
#include "data/file_io.h"
#include "data/page_pool.h"

namespace vesk::fs {

class InodeBuffers;
class WriteFileRequest;
class WriteRequestBlockInfo;
struct FlushListTag;
struct IdleListTag;

// Bytes to be written that lie in one fid.
struct WriteRange {
  // Splits off the first `count` bytes, which end with a block or with the range.
  WriteRange Take(uint32_t count);
  uint32_t GetClusterLenToAdd() const { return LengthWithin(ClusterSize, off, length); }

  uint64_t offsetInPrimary;  // In the file.
  Fid filelet;
  uint64_t off;  // In the filelet.
  uint32_t length;
  std::span<const iovec> blocks;  // Exactly one vector for each block that the range touches.
};

// The write buffers of the whole process in use at once, from Allocate to Free. A buffer holds at
// most two clusters' pages (16 pages of 8 KiB, each allocated on a 4 KiB boundary) and a staging
// block, about 200 KiB, so write-behind takes about 200 MiB at most however many files are written
// at once; past it, writers wait on their own threads. One file alone needs at most
// `NumWBufToWaitBehind` (500) of them.
inline constexpr int kMaxWriteBuffersInUse = 1024;

// Gathers consecutive bytes of one fid into one write request, compressed where that is allowed.
// Less than a whole block at the end waits in a staging page for the bytes that complete it.
//
// One thread at a time uses a buffer: the writer who starts it, then whoever holds its file's lock,
// and last the thread that sends it. Buffers are recycled and never destroyed.
class TulmClntWriteBuffer final : public WriteBuffer,
                                  public ListNode<FlushListTag>,
                                  public ListNode<IdleListTag>,
                                  public StackNode {
 public:
  // Takes a buffer for a writer, who waits on its thread while `kMaxWriteBuffersInUse` are in use:
  // once, at the start of its wait, it calls `makeRoom`, which hands buffers over that wait for
  // more data; the sends under way free the others. Null with ENOMEM when memory has run out, or
  // ETIMEDOUT when no buffer came free by `deadline`. Only writers call it: a thread that sends or
  // flushes buffers frees them and never waits here, so the buffers that writers wait for always
  // go on.
  static TulmClntWriteBuffer* Allocate(Deadline deadline, const std::function<void()>& makeRoom,
                                       int* err);
  // Whether a writer waits for a buffer now: then the idle flushers hand over every buffer that
  // waits for more data, however young.
  static bool WritersWaiting();
  void Free(JNIEnv* env) override;

  // Readies the buffer for the bytes from the start of `range` on, to be written in the name of the
  // calling thread. After a success it holds the inode open until it has been sent.
  [[nodiscard]] int Start(InodeBuffers* owner, const WriteRange& range,
                          const CompressionChoice& compression);

  // Whether the first cluster of `next`, from the calling thread, cannot join this buffer.
  bool FlushRequired(const WriteRange& next) const;

  // Moves one or more clusters from the front of `rest` into the buffer, and returns whether it
  // should now be sent. With `flushInline` it may point into the caller's memory afterwards.
  bool Fill(WriteRange* rest, const WriteOptions& options);

  // Completes the request, and gives back the pages that it does not need.
  void Seal();
  // Sends a sealed buffer, and takes it out of its file.
  int FlushWrite(JNIEnv** env) override;

  InodeBuffers& owner() const { return *owner_; }
  // The first and the last byte in the file.
  uint64_t startPos() const { return offsetInPrimary_; }
  uint64_t endPos() const { return offsetInPrimary_ + count_ + prebuflen_ - 1; }
  bool Overlaps(uint64_t start, uint64_t end) const {
    return startPos() <= end && start <= endPos();
  }

 private:
  friend class IdleFlusherList;
  friend class InodeBuffers;

  TulmClntWriteBuffer();
  ~TulmClntWriteBuffer();

  void AddOrStage(WriteRange cluster, const CompressionChoice& compression);
  void CopyIntoPrebuf(const WriteRange& bytes, const CompressionChoice& compression);
  void AddPrebufToCluster();

  void AddCluster(const WriteRange& cluster, const CompressionChoice& compression,
                  bool isDirectWrite);
  int AddBlocks(const WriteRange& cluster, bool tryCompress, bool markFailed);
  bool TryAddCompressed(const WriteRange& cluster, bool markFailed);
  bool AddCompressedBlock(const iovec& block, size_t firstOfCluster);
  void AddPlainBlock(const iovec& block, uint64_t off, bool compressFailed);
  void NameSharedBytes(const iovec& bytes, WriteRequestBlockInfo* record) const;

  int FlushWriteBuffer(bool* releaseShm);
  int SendRequest(bool* releaseShm, bool* mayHaveRun);
  void DiscardRequest();
  void Reset(bool releaseShmPages);

  InodeBuffers* owner_ = nullptr;
  InodeRef inode_;
  const std::unique_ptr<WriteFileRequest> writeReq_;
  // The identity of the thread that started the buffer, whose credentials the request carries.
  // Another user's bytes go out in a request of their own.
  std::optional<currentUserInfo> writer_;
  Fid filelet_;
  uint64_t offsetInPrimary_ = 0;
  uint64_t offsetInFid_ = 0;
  uint32_t count_ = 0;  // The file's bytes in the request, which the staged ones follow.

  PageSet compressIOV_;
  bool directPages_ = false;  // The caller's memory is sent, and there are no pages.
  uint32_t ctotal_ = 0;       // How far the pages are used.
  std::vector<iovec> sendIOV_;
  uint32_t wirelen_ = 0;

  uint32_t prebuflen_ = 0;
  CompressionChoice prebufCompression_;
  std::array<uint8_t, BlockSize> prebuf_;

  // The owner's, under the file's lock.
  uint64_t sequence_ = 0;
  uint32_t numOlderOverlapping_ = 0;

  uint64_t timestamp_ = 0;  // The idle flusher's: the second at which it was listed.
};

}  // namespace vesk::fs
