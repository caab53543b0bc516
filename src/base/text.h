// Helpers for the text of configuration files. None depends on the host's locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs {

// Compares ASCII letters without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The pieces between any of the separators, without the empty ones. They point into `text`.
std::vector<std::string_view> SplitWords(std::string_view text, std::string_view separators);

// How a line of a log shows a caller's text, so that the text cannot end the line and forge the
// next: control characters other than the tab become "\n", "\r" or "\xNN". The trace shows its
// arguments so too.
//
// Whether `c` is shown as an escape.
constexpr bool IsControlToEscape(char c) {
  return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
}
// The escape of such a character, written into `buffer`, which it returns.
std::string_view EscapeOf(char c, char (&buffer)[5]);
// The whole text as shown.
std::string WithControlsEscaped(std::string_view text);

// The decimal number that the text starts with, as strtoll reads it: 0 when there is none.
int64_t LeadingNumber(std::string_view text);
// The same, held within the range of an int.
int LeadingInt(std::string_view text);

}  // namespace vesk::fs
