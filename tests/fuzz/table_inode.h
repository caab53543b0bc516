// Tables of the scripted server's client, set up as opening them would, without a call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/inode.h"

namespace vesk::fs::test {

struct FamilyPath {
  uint32_t id;
  std::string path;  // Empty for the default family.
};

enum TableKind : uint8_t { kBinaryTable = 0, kJsonTable = 1, kStreamTable = 2 };

// One inode for each kind, made on first use and kept. A document table takes the families given,
// when there are any, in place of those it had.
Inode& TableInode(TableKind kind, std::span<const FamilyPath> families = {});

}  // namespace vesk::fs::test
