// Helpers for the text of configuration files. None depends on the host's locale.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::fs {

// Compares ASCII letters without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The pieces between any of the separators, without the empty ones. They point into `text`.
std::vector<std::string_view> SplitWords(std::string_view text, std::string_view separators);

// The decimal number that the text starts with, as strtoll reads it: 0 when there is none.
int64_t LeadingNumber(std::string_view text);
// The same, held within the range of an int.
int LeadingInt(std::string_view text);

}  // namespace vesk::fs
