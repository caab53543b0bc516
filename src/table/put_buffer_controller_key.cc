/*
 * Hashes and compares the registry's controller keys, and builds the registry and its map on first
 * use. A caller takes the registry from Controllers() and calls GetMap() with the mutex held. The
 * map is given both key functions, and neither reads `copyMem`, so a key that borrows its bytes
 * equals one that owns the same bytes.
 */
#include <cstring>

#include "base/no_destructor.h"
#include "table/put_buffer_controller.h"

namespace vesk::fs {
namespace {

uint64_t MurmurHash64A(const unsigned char* data, int32_t len, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  uint64_t h = seed ^ (static_cast<uint64_t>(static_cast<int64_t>(len)) * m);
  const unsigned char* end = data + (len / 8) * 8;
  for (; data != end; data += 8) {
    uint64_t k = 0;
    for (int i = 7; i >= 0; --i) k = (k << 8) | data[i];  // Little-endian, on any host.
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  // `data` now points at the tail. Its 1 to 7 bytes fall through down to case 1, which does the
  // one multiply: 11 bytes make one block of 8, then enter at case 3.
  switch (len & 7) {
    case 7:
      h ^= static_cast<uint64_t>(data[6]) << 48;
      [[fallthrough]];
    case 6:
      h ^= static_cast<uint64_t>(data[5]) << 40;
      [[fallthrough]];
    case 5:
      h ^= static_cast<uint64_t>(data[4]) << 32;
      [[fallthrough]];
    case 4:
      h ^= static_cast<uint64_t>(data[3]) << 24;
      [[fallthrough]];
    case 3:
      h ^= static_cast<uint64_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint64_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<uint64_t>(data[0]);
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace

uint64_t HashControllerKey(ControllerKey* key) {
  const uint64_t hash = MurmurHash64A(reinterpret_cast<const unsigned char*>(key->rowKey.data()),
                                      static_cast<int32_t>(key->rowKey.size()), 0x7fffffff);
  // `uniq` is not hashed but EqualsControllerKey compares it, so keys that differ in it alone
  // collide and still stay separate.
  const uint32_t fidSum = key->primaryFid.cid + key->primaryFid.cinum;
  return hash + fidSum;
}

bool EqualsControllerKey(ControllerKey* a, ControllerKey* b) {
  return a->primaryFid.cinum == b->primaryFid.cinum && a->primaryFid.uniq == b->primaryFid.uniq &&
         a->primaryFid.cid == b->primaryFid.cid && a->rowKey == b->rowKey;
}

ControllerRegistry& Controllers() {
  static NoDestructor<ControllerRegistry> registry;
  return *registry;
}

ControllerRegistry::Map& ControllerRegistry::GetMap() {
  if (map == nullptr) {
    map = new Map(kBuckets, HashControllerKey, EqualsControllerKey);
    // Stored after `map` is set, with release order, so an acquire load that sees true also sees
    // the finished map.
    made.store(true, std::memory_order_release);
  }
  return *map;
}

}  // namespace vesk::fs
