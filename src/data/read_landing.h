#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "data/page_pool.h"

namespace vesk::fs {

class ReadFileRequest;
class ReadFileResponse;
class ReadResponseBlockInfo;

// Where the blocks of one read reply land, and their way from there into the caller's vectors.
// Plain blocks land in those vectors at once wherever the road allows it. Nothing that the reply
// says is believed before it has been held against the range that was asked for.
//
// The reading thread owns it, and lends it to the RPC thread for SetupReadIovCB.
class ReadLanding {
 public:
  // `iov` has one vector for each block of `length` bytes at `offset`, none of them too short.
  // With `keepCompressed`, blocks are delivered as they come.
  ReadLanding(std::span<iovec> iov, uint64_t offset, uint32_t length, bool keepCompressed)
      : iov_(iov), offset_(offset), length_(length), keepCompressed_(keepCompressed) {}

  // ---- Before each try ----

  // Names pool pages for a local server to fill: the caller's own, if `preferCallers` and they will
  // do. False when the pool is short.
  bool OfferSharedPages(bool preferCallers, ReadFileRequest* request);

  // ---- When the reply has come; in this order ----

  // Where the data behind the reply's message goes. Nowhere, if the message cannot be true.
  std::span<const iovec> SetupReadIovCB(const ReadFileResponse& response);

  // Finds the blocks, after `replyBytes` have come over the connection, and decrypts them. Returns
  // 0, EIO for a reply that cannot be true, ENODATA when less data came than the reply tells of
  // (lost on the way rather than wrong), or the error of the decryption.
  [[nodiscard]] int Receive(const ReadFileResponse& response, bool localTry, uint32_t replyBytes);
  bool cameThroughSharedMemory() const { return inSharedPages_; }

  // Whether every block has the check word that the reply gives it.
  bool CrcOk(const ReadFileResponse& response) const;

  // Copies or expands the blocks that are not in place. Returns 0, or EIO when one does not expand.
  [[nodiscard]] int Deliver(const ReadFileResponse& response);

 private:
  size_t NumBlocks(const ReadFileResponse& response) const;
  uint32_t LengthOfBlock(size_t index) const;
  bool NeedsExpanding(const ReadResponseBlockInfo& block) const;
  bool IsPlausible(const ReadFileResponse& response) const;

  bool TakeOwnPages();
  uint8_t* SharedPage(size_t index) const;
  void FindInSharedPages(const ReadFileResponse& response);
  bool LayOutStream(const ReadFileResponse& response);
  int Decrypt(const ReadFileResponse& response, uint32_t* streamBytes);
  int Expand(const ReadResponseBlockInfo& block, size_t index);

  const std::span<iovec> iov_;
  const uint64_t offset_;
  const uint32_t length_;
  const bool keepCompressed_;

  PageSet cIov_;  // One page for each block and a spare; taken when first needed.
  PageSet cipherIov_;
  bool useCallerShm_ = false;
  bool inSharedPages_ = false;
  std::vector<iovec> blocks_;  // Where each block of the reply lies, as it travelled.
};

}  // namespace vesk::fs
