#include "support/bytes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <random>

namespace vesk::fs::test {

std::string FromHex(std::string_view hex) {
  std::string digits(hex);
  std::erase_if(digits, [](unsigned char c) { return std::isspace(c); });
  std::string bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += sizeof(uint64_t)) {
    const uint64_t word = random();
    std::memcpy(&bytes[i], &word, std::min(sizeof(word), size - i));
  }
  return bytes;
}

std::string RandomText(size_t size, uint64_t seed) {
  constexpr std::string_view kWords[] = {"container ", "volume ",  "replica ", "chunk ",
                                         "snapshot ",  "cluster ", "ticket ",  "the ",
                                         "of ",        "mirror ",  "stream\n", "table, "};
  std::mt19937_64 random(seed);
  std::string text;
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

}  // namespace vesk::fs::test
