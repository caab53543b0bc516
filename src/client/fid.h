#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The three trace arguments that "%llu.%llu.%llu" prints a fid with.
#define FID_ARGS(fid) (fid).cid, (fid).cinum, (fid).uniq

namespace vesk::fs {

class FidMsg;

// A file id as a plain value. FidMsg is its form on the wire.
struct Fid {
  uint32_t cid = 0;    // The container; 0 names no object.
  uint32_t cinum = 0;  // The inode number within the container.
  uint32_t uniq = 0;   // Tells the successive users of an inode number apart.

  static Fid From(const FidMsg& message);
  void CopyTo(FidMsg* message) const;

  // "cid.cinum.uniq"
  std::string ToString() const;

  bool operator==(const Fid&) const = default;
};

struct FidHash {
  size_t operator()(const Fid& fid) const noexcept {
    constexpr uint64_t kOddMultiplier = 0x9e3779b97f4a7c15;
    return (uint64_t{fid.cid} << 32 | fid.cinum) * kOddMultiplier + fid.uniq;
  }
};

}  // namespace vesk::fs
