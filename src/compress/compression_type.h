/*
 * Names the chunk algorithms and compares them with the two LZF numbers treated as one.
 */
#pragma once

#include <cstdint>

namespace vesk::fs {

// The byte that names a chunk's algorithm; the numbers are those of FileCompressionType.
struct CompressionType {
  static constexpr uint8_t OLD_LZF = 0;  // The older code for LZF.
  static constexpr uint8_t LZF = 1;
  static constexpr uint8_t LZ4 = 2;
  static constexpr uint8_t ZLIB = 3;
  static constexpr uint8_t MaxVal = ZLIB;
  static constexpr uint8_t OFF = 31;

  // Folding 0 into 1 before comparing makes Equal(OLD_LZF, LZF) true and GreaterThan(LZF, OLD_LZF)
  // false.
  static constexpr uint8_t Canonical(uint8_t type) { return type == OLD_LZF ? LZF : type; }

  static constexpr bool Equal(uint8_t a, uint8_t b) { return Canonical(a) == Canonical(b); }
  static constexpr bool LessThanEqual(uint8_t a, uint8_t b) { return Canonical(a) <= Canonical(b); }
  static constexpr bool GreaterThanEqual(uint8_t a, uint8_t b) { return LessThanEqual(b, a); }
  static constexpr bool GreaterThan(uint8_t a, uint8_t b) { return !LessThanEqual(a, b); }
};

inline constexpr uint8_t DefaultCompressionType = CompressionType::LZF;

inline constexpr const char* CompressionNames[] = {"default", "lzf", "lz4", "zlib", "unknown"};

constexpr const char* CompressionName(uint8_t type) {
  // Numbers above MaxVal, OFF among them, share the last entry: 31 becomes index 4, "unknown". The
  // type is not made canonical first, so 0 gives "default".
  return CompressionNames[type <= CompressionType::MaxVal ? type : CompressionType::MaxVal + 1];
}

}  // namespace vesk::fs
