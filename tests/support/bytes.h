#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::fs::test {

// The bytes that hexadecimal digits spell; white space between them is ignored.
std::string FromHex(std::string_view hex);

// Two lower-case digits a byte, separated by spaces.
std::string ToHex(std::string_view bytes);

// Bytes that do not compress, the same for the same seed.
std::string RandomBytes(size_t size, uint64_t seed = 1);

// Words that compress to about a third, the same for the same seed.
std::string RandomText(size_t size, uint64_t seed = 1);

}  // namespace vesk::fs::test
