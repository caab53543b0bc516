/*
 * Escapes bytes into the caller's buffer in one pass, and stops at the first one whose rendering
 * would not fit.
 */
#include "trace/printable.h"

#include <cctype>
#include <cstdio>

namespace vesk::fs {

char* DumpPrintableString(const void* bytes, size_t length, char* out, size_t outSize) {
  constexpr size_t kEscapeSize = 4;
  if (outSize == 0) return out;
  if (bytes == nullptr || length == 0) {
    std::snprintf(out, outSize, "(nil)");
    return out;
  }
  size_t at = 0;
  for (const unsigned char byte : std::string_view(static_cast<const char*>(bytes), length)) {
    const bool plain = std::isprint(byte) && byte != '\\';
    // The strict bound keeps room for the NUL: with `outSize` 5, an escape fits at position 0
    // only.
    if (at + (plain ? 1 : kEscapeSize) >= outSize) break;
    if (plain) {
      out[at++] = static_cast<char>(byte);
    } else {
      at += std::snprintf(out + at, outSize - at, "\\x%02x", byte);
    }
  }
  out[at] = '\0';
  return out;
}

}  // namespace vesk::fs
