/*
 * Formats printf-style messages and sends each to the trace as one error line; returning EINVAL
 * from the reporting call lets a caller report and fail in one statement.
 */
#include "rowformat/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <string>

#include "base/string_printf.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Standard output may be the host's data: the lines go to the trace.
void Emit(std::string_view line) {
  // Drops a single line end: a text ending in two keeps the first.
  if (line.ends_with('\n')) line.remove_suffix(1);
  TRACE_TEXT(Table, Err, line);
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

// Works on a copy of the same length, so a, zero, b prints as a.b.
std::string PrintableKey(StringRef key) {
  std::string text(key);
  std::ranges::replace(text, '\0', '.');
  return text;
}

}  // namespace vesk::fs
