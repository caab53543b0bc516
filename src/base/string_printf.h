#pragma once

#include <cstdarg>
#include <string>

namespace vesk::fs {

// printf into a string of whatever length it takes.
[[gnu::format(printf, 1, 2)]] std::string StringPrintf(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string StringVPrintf(const char* format, va_list args);

}  // namespace vesk::fs
