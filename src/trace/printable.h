#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::fs {

// Renders arbitrary bytes for a log line: printable characters as they are, the backslash and all
// others as \xhh, no bytes at all as "(nil)". What does not fit is left out. Returns `out`, which
// ends with a NUL unless `outSize` is 0.
char* DumpPrintableString(const void* bytes, size_t length, char* out, size_t outSize);

inline char* DumpPrintableString(std::string_view bytes, char* out, size_t outSize) {
  return DumpPrintableString(bytes.data(), bytes.size(), out, outSize);
}

}  // namespace vesk::fs
