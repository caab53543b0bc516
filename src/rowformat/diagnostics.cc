#include "rowformat/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/string_printf.h"

namespace vesk::fs {
namespace {

void Emit(std::string line) {
  if (!line.ends_with('\n')) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void PrintLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(StringVPrintf(format, args));
  va_end(args);
}

int PrintInvalid(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(StringVPrintf(format, args));
  va_end(args);
  return EINVAL;
}

void PrintInvalidType(uint32_t type) { PrintLine("Invalid type (%u) in the json document", type); }

std::string PrintableKey(StringRef key) {
  std::string text(key);
  std::ranges::replace(text, '\0', '.');
  return text;
}

}  // namespace vesk::fs
