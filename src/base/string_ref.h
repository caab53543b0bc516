#pragma once

#include <string_view>

namespace vesk::fs {

// Bytes that somebody else owns, not NUL-terminated. They compare as unsigned bytes, and a prefix
// sorts first.
using StringRef = std::string_view;

}  // namespace vesk::fs
