/*
 * Formats text straight into the caller's buffer and moves the caller's offset past what fitted.
 */
#include "rowformat/text_buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace vesk::fs {

void TextBuffer::Append(const char* format, ...) {
  const uint32_t space = room();
  if (space == 0) return;
  va_list args;
  va_start(args, format);
  // The result is the uncut length, or negative on an error, hence the clamp: 25 characters into
  // 10 bytes advance the offset by 9.
  const int length = std::vsnprintf(buf_ + *offset_, space, format, args);
  va_end(args);
  *offset_ += std::clamp<int64_t>(length, 0, space - 1);
}

}  // namespace vesk::fs
