/*
 * Formats into a stack buffer first, and a second time into the string itself only when the text
 * does not fit.
 */
#include "base/string_printf.h"

#include <cstdio>

namespace vesk::fs {

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = StringVPrintf(format, args);
  va_end(args);
  return text;
}

std::string StringVPrintf(const char* format, va_list args) {
  char buffer[256];
  // vsnprintf uses up the va_list it gets, so the first try works on a copy and `args` stays fresh
  // for the second.
  va_list first_try;
  va_copy(first_try, args);
  const int length = vsnprintf(buffer, sizeof buffer, format, first_try);
  va_end(first_try);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, length);

  std::string text(length, '\0');
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace vesk::fs
