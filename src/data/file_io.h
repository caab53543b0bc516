// The arguments of TulmClient::ReadRPC and TulmClient::WriteBuffered.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "client/fid.h"
#include "client/inode.h"

namespace vesk::fs {

class VcdAttr;
struct SecondaryFid;

struct ReadArgs {
  // The open file; null to name it by `dirFid` and `file`.
  Inode* inode = nullptr;

  uint64_t startOff = 0;
  uint32_t reqLength = 0;
  uint64_t intendReadTillOffset = 0;  // Only traced.

  // Where the data goes: one vector for each block that the range touches, as fillIov makes them.
  // The read shortens a vector to the bytes that it got.
  //
  // A file server on this node fills vectors that are the starts of shared-memory pages in place.
  // It puts each byte at its offset within the block, so the first vector may come back advanced.
  std::span<iovec> iov = {};

  // The chunk that the caller read last; may be null.
  SecondaryFid* sfid = nullptr;

  // Without an inode: the directory that holds `file`, or without `file` the file's own fid.
  Fid dirFid = {};
  const char* file = nullptr;
  uint64_t dirChunkSize = 0;

  // Makes it a read for the tier: blocks come as they are stored, and their vcds are appended here.
  std::vector<VcdAttr>* vcdList = nullptr;
};

struct ReadOutcome {
  bool eof = false;
  uint64_t localBytesRead = 0;  // The bytes that came through shared memory.
  InodeRef inode;               // The file that a read without an inode has opened, if any.
};

// A writer's own choice of compression, which holds over the file's with `useInCompressType`.
struct CompressionChoice {
  bool useInCompressType = false;
  bool canCompress = false;
  uint8_t compressorType = 0;
  bool markCompressFailed = false;  // Tells the server that the data is known not to shrink.
};

struct WriteOptions {
  CompressionChoice compression = {};
  // The data is sent on the calling thread, and is on the server when the call returns.
  bool flushInline = false;
};

// The first error that a buffered write of the file has met, or 0. It stays while the file is open.
int WriteErrorOf(const Inode& inode);

}  // namespace vesk::fs
