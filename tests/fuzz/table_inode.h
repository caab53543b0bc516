// Tables of the scripted server's client, set up as opening them would, without a call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/inode.h"
#include "fuzz/fuzz_target.h"

namespace vesk::fs::test {

struct FamilyPath {
  uint32_t id;
  std::string path;  // Empty for the default family.
};

enum TableKind : uint8_t { kBinaryTable = 0, kJsonTable = 1, kStreamTable = 2 };

// The low bits of a table reply's flags, which name its TableKind.
constexpr uint8_t kTableKindMask = 3;

// The parts that a table reply's input starts with: a byte of flags, whose low bits name the kind
// of table, then the reply message and the bytes that follow it.
struct TableReply {
  explicit TableReply(Parts& parts);

  uint8_t flags;
  TableKind kind;
  std::string_view message;
  std::string_view data;
};

// One inode for each kind, made on first use and kept. A document table takes the families given,
// when there are any, in place of those it had.
Inode& TableInode(TableKind kind, std::span<const FamilyPath> families = {});

}  // namespace vesk::fs::test
