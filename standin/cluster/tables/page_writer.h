#pragma once

#include <cstdint>
#include <string_view>

#include "security.pb.h"
#include "standin/cluster/service.h"

namespace vesk::fs::standin::tables {

// The bytes of a reply's data, written once where they are sent from. A bounded writer refuses
// what goes past its capacity, so that a page stops short of its limit.
class PageWriter {
 public:
  explicit PageWriter(size_t capacity, bool bounded = false);

  // False once a write has not fit; the bytes written until then stay.
  bool Write(std::string_view bytes);
  void Truncate(size_t size) {
    size_ = size;
    overflowed_ = false;
  }
  // Whether writes past the capacity are refused; when not, the writer grows.
  void Bound(bool bounded) { bounded_ = bounded; }

  size_t size() const { return size_; }
  bool overflowed() const { return overflowed_; }
  std::span<uint8_t> bytes() const { return room_.first(size_); }

  // Makes the bytes the call's reply data, sealed under a new key set in `sealingKey` when one is
  // given, and returns them as they are sent.
  std::span<uint8_t> Send(Call& call, Key* sealingKey = nullptr);

 private:
  Buffer buffer_;
  std::span<uint8_t> room_;
  size_t capacity_;
  size_t size_ = 0;
  bool bounded_;
  bool overflowed_ = false;
};

}  // namespace vesk::fs::standin::tables
