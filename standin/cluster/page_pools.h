#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/shared_segment.h"

namespace vesk::fs::standin {

// The page pool of a client on this node, attached for as long as the object lives.
class PagePool {
 public:
  // Cheap for a pool that has been seen before. Thread-safe.
  explicit PagePool(int id);

  // Refuses the request when the bytes are not within the pool.
  std::span<uint8_t> Bytes(uint64_t offset, size_t size) const;

  // Lets go of the pools whose clients have gone, so that the system can remove them.
  static void DetachAbandoned();

 private:
  std::shared_ptr<const SharedSegment> segment_;
};

}  // namespace vesk::fs::standin
