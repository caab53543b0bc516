#pragma once

#include <cstdint>

namespace vesk::fs {

// Appends text to a caller's buffer at the caller's offset. What does not fit is cut, and the text
// always ends with a NUL.
class TextBuffer {
 public:
  TextBuffer(char* buf, uint32_t len, uint32_t* offset) : buf_(buf), len_(len), offset_(offset) {}

  uint32_t room() const { return *offset_ < len_ ? len_ - *offset_ : 0; }
  // Too full to start on another object.
  bool IsNearlyFull() const { return room() < kMargin; }

  [[gnu::format(printf, 2, 3)]] void Append(const char* format, ...);

 private:
  static constexpr uint32_t kMargin = 512;

  char* const buf_;
  const uint32_t len_;
  uint32_t* const offset_;
};

}  // namespace vesk::fs
