// The byte layout of a spill segment: a sorted run of rows in a file that a tablet adopts as it is.
//
// A spill written from offset 0 holds, in order: the 12-byte header, the key index (index block,
// data blocks, closing block), the serialized SpillMapEntry, for a sorted bucket its bloom filter,
// and from kSpillFileReservedSizeForIndex on, one region per family that holds data.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/string_ref.h"

namespace vesk::fs {

inline constexpr uint32_t kSpillMapEntryMaxBytes = 2016;
inline constexpr uint32_t kSpillBloomMaxBytes = 1000;
inline constexpr int kSortedBucketBloomBitsPerKey = 7;
inline constexpr uint32_t kSortedBucketBloomMaxBytes = 524288;
inline constexpr uint32_t kSpillFileReservedSizeForIndex = 524288;
inline constexpr uint32_t kSpillFileMaxSize = 4194304;
inline constexpr uint32_t kSpillClusterSize = 65536;  // The file server's compression unit.
inline constexpr uint32_t kSpillBlockSize = 8192;

// Inline values and row index parts of a spill's key entries.
inline constexpr uint32_t kSpillMaxAutoInlineSz = 32;
inline constexpr uint32_t kSpillMaxTotalInlineSz = 160;
inline constexpr size_t kSpillDataBlockSize = 8192;
inline constexpr size_t kSpillInitialRowIdxBlockSize = 512;
inline constexpr int kSpillKeyEntryFmtVersion = 2;
inline constexpr int kSpillMaxRowFamilies = 64;
inline constexpr int kSpillMaxFamilies = 256;

// The head of each spill in its file, little-endian.
struct SpillHeader {
  static constexpr uint32_t SpillHeaderMagic = 0x4C495053;  // "SPIL" in file order.
  static constexpr uint32_t kSize = 12;

  // The 12 bytes as they lie in the file.
  void EncodeTo(char out[kSize]) const;

  uint32_t magic = SpillHeaderMagic;
  uint32_t keyIndexLength = 0;
  uint8_t spillIndex = 0;
  uint16_t smeSize = 0;
  uint8_t unused = 0;
};

// One piece of a spill for the caller to hand to a buffered write. The iovecs are the pages of the
// writer that produced them and stay valid until that writer or its spill is freed.
struct SpillWriteRegion {
  uint64_t offset = 0;
  uint32_t len = 0;     // 0: this step writes nothing.
  uint32_t padLen = 0;  // A hole behind compressible family data, up to the next 64 KiB.
  const iovec* iovs = nullptr;
  uint32_t numIov = 0;
  bool canCompress = false;
  bool markCompressFailed = false;  // Store uncompressed.
  bool needFlush = false;           // Push out what is buffered after this step.
  bool writeDone = false;           // The spill is complete.
  uint8_t compressorType = 0;       // A FileCompressionType, when canCompress.
};

// The spill's filter of its keys: k probes into bufLen_ bytes. It owns no memory.
struct BloomFilter {
  // The probe count for a number of bits per key: 0.69 of it, within 1 to 30.
  static int ProbesFor(int bitsPerKey);
  // The two hashes whose combinations give the probes.
  static void Hash(StringRef key, uint64_t* h1, uint64_t* h2);

  void AddKey(StringRef key);

  char* buf_ = nullptr;
  uint32_t bufLen_ = 0;
  int bitsPerKey_ = 0;
  int k_ = 0;
};

}  // namespace vesk::fs
