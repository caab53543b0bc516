// Bounds-checked reading and writing of byte buffers that somebody else owns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_order.h"

namespace vesk::fs {

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

inline ByteSpan AsBytes(const void* data, size_t size) {
  return {static_cast<const uint8_t*>(data), size};
}
inline ByteSpan AsBytes(std::string_view text) { return AsBytes(text.data(), text.size()); }
inline MutableByteSpan AsMutableBytes(void* data, size_t size) {
  return {static_cast<uint8_t*>(data), size};
}
inline MutableByteSpan AsMutableBytes(std::string& text) {
  return AsMutableBytes(text.data(), text.size());
}
inline std::string_view AsStringView(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Returns the end of the copy. Unlike this, std::ranges::copy goes byte by byte from a constant
// source with some standard libraries.
inline char* CopyBytes(std::string_view bytes, void* out) {
  return std::copy(bytes.begin(), bytes.end(), static_cast<char*>(out));
}
inline char* CopyBytes(ByteSpan bytes, void* out) { return CopyBytes(AsStringView(bytes), out); }

// Reads from the front of a buffer. A read past the end fails the reader for good: it and all later
// reads give zero or nothing, so a record is checked once, after its last field.
//
//   ByteReader reader(frame);
//   const auto size = reader.ReadBe<uint16_t>();
//   const ByteSpan body = reader.ReadBytes(size);
//   if (!reader.ok()) return EBADMSG;
class ByteReader {
 public:
  explicit ByteReader(ByteSpan bytes) : size_(bytes.size()), rest_(bytes) {}
  explicit ByteReader(std::string_view bytes) : ByteReader(AsBytes(bytes)) {}

  [[nodiscard]] bool ok() const { return ok_; }
  bool empty() const { return rest_.empty(); }
  size_t remaining() const { return rest_.size(); }
  size_t position() const { return size_ - rest_.size(); }
  ByteSpan rest() const { return rest_; }

  // For a caller that finds the content invalid.
  void Fail() {
    ok_ = false;
    rest_ = {};
  }

  // A view into the buffer.
  ByteSpan ReadBytes(size_t count) {
    if (count > rest_.size()) [[unlikely]] {
      Fail();
      return {};
    }
    const ByteSpan bytes = rest_.first(count);
    rest_ = rest_.subspan(count);
    return bytes;
  }
  std::string_view ReadString(size_t count) { return AsStringView(ReadBytes(count)); }
  void Skip(size_t count) { ReadBytes(count); }

  uint8_t ReadByte() { return ReadLe<uint8_t>(); }

  template <std::integral T>
  T ReadLe() {
    const ByteSpan bytes = ReadBytes(sizeof(T));
    return bytes.empty() ? T{} : LoadLe<T>(bytes.data());
  }

  template <std::integral T>
  T ReadBe() {
    const ByteSpan bytes = ReadBytes(sizeof(T));
    return bytes.empty() ? T{} : LoadBe<T>(bytes.data());
  }

  // Seven bits a byte, lowest first. Fails on more bytes than the type can need.
  template <std::unsigned_integral T>
  T ReadVarint() {
    T value = 0;
    for (size_t shift = 0; shift < 8 * sizeof(T) && !empty(); shift += 7) {
      const uint8_t byte = ReadByte();
      value |= static_cast<T>(byte & 0x7f) << shift;
      if (byte < 0x80) return value;
    }
    Fail();
    return 0;
  }

 private:
  size_t size_;
  ByteSpan rest_;
  bool ok_ = true;
};

// Fills a buffer from the front. A write that does not fit fails the writer for good and stores
// nothing. To build a growing string, use AppendLe.
class ByteWriter {
 public:
  explicit ByteWriter(MutableByteSpan buffer) : buffer_(buffer) {}

  [[nodiscard]] bool ok() const { return ok_; }
  size_t position() const { return position_; }
  size_t remaining() const { return buffer_.size() - position_; }
  MutableByteSpan written() const { return buffer_.first(position_); }

  // The next `count` bytes, for the caller to fill.
  MutableByteSpan Reserve(size_t count) {
    ok_ = ok_ && count <= remaining();
    if (!ok_) return {};
    position_ += count;
    return written().last(count);
  }

  void WriteBytes(ByteSpan bytes) {
    const MutableByteSpan room = Reserve(bytes.size());
    if (ok_) CopyBytes(bytes, room.data());
  }
  void WriteString(std::string_view bytes) { WriteBytes(AsBytes(bytes)); }
  void WriteByte(uint8_t value) { WriteLe<uint8_t>(value); }

  template <std::integral T>
  void WriteLe(std::type_identity_t<T> value) {
    if (const MutableByteSpan room = Reserve(sizeof(T)); ok_) StoreLe<T>(room.data(), value);
  }

  template <std::integral T>
  void WriteBe(std::type_identity_t<T> value) {
    if (const MutableByteSpan room = Reserve(sizeof(T)); ok_) StoreBe<T>(room.data(), value);
  }

 private:
  MutableByteSpan buffer_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace vesk::fs
