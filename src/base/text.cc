/*
 * Compares, splits, escapes and parses short pieces of text; the views it returns point into the
 * caller's text, the caller's buffer or a literal.
 */
#include "base/text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace vesk::fs {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view EscapeOf(char c, char (&buffer)[5]) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  buffer[0] = '\\';
  buffer[1] = 'x';
  // Byte 0x1b gives '1' and then 'b'. The unsigned cast above keeps the shift from yielding a
  // negative index for bytes from 0x80 up.
  buffer[2] = kHex[byte >> 4];
  buffer[3] = kHex[byte & 0xf];
  return {buffer, 4};
}

std::string WithControlsEscaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  char escape[5];
  for (const char c : text) {
    if (IsControlToEscape(c)) {
      shown += EscapeOf(c, escape);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::vector<std::string_view> SplitWords(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> words;
  size_t start = text.find_first_not_of(separators);
  while (start != text.npos) {
    const size_t end = text.find_first_of(separators, start);
    // At the last word `end` may be npos: substr then cuts the huge length to what is left, and
    // the next search finds nothing and ends the loop.
    words.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(separators, end);
  }
  return words;
}

int64_t LeadingNumber(std::string_view text) {
  // The copy supplies the NUL that strtoll needs and a view may lack.
  return strtoll(std::string(text).c_str(), nullptr, 10);
}

int LeadingInt(std::string_view text) {
  // 5000000000 comes back as INT_MAX, not as its low 32 bits.
  return static_cast<int>(std::clamp<int64_t>(LeadingNumber(text), INT_MIN, INT_MAX));
}

}  // namespace vesk::fs
