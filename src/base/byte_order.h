// Integers as little-endian (Le) and big-endian (Be) bytes, at any alignment and without a bounds
// check. Input from outside is read with a ByteReader instead.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace vesk::fs {

// Converts between the host's byte order and `order`; the same both ways.
template <std::endian order, std::integral T>
constexpr T ToByteOrder(T value) {
  if constexpr (order == std::endian::native || sizeof(T) == 1) {
    return value;
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)) >> (64 - 8 * sizeof(T)));
  }
}

template <std::integral T>
T LoadLe(const void* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return ToByteOrder<std::endian::little>(value);
}

template <std::integral T>
T LoadBe(const void* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return ToByteOrder<std::endian::big>(value);
}

// The writers have their width spelled out, as in StoreBe<uint32_t>(bytes, size).
template <std::integral T>
void StoreLe(void* bytes, std::type_identity_t<T> value) {
  value = ToByteOrder<std::endian::little>(value);
  std::memcpy(bytes, &value, sizeof value);
}

template <std::integral T>
void StoreBe(void* bytes, std::type_identity_t<T> value) {
  value = ToByteOrder<std::endian::big>(value);
  std::memcpy(bytes, &value, sizeof value);
}

template <std::integral T>
void AppendLe(std::string* out, std::type_identity_t<T> value) {
  char bytes[sizeof value];
  StoreLe<T>(bytes, value);
  out->append(bytes, sizeof bytes);
}

}  // namespace vesk::fs
