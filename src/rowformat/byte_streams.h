// The output sink and the input cursor of rows and documents. Each belongs to one thread.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/byte_reader.h"
#include "base/check.h"
#include "base/string_ref.h"

namespace vesk::fs {

// A read past the end of a slice, which may well end inside an element.
inline constexpr int kErrPartialRead = 999;

// Receives encoded bytes piece by piece. They are valid only during the call.
using PrinterCB = void (*)(void* arg, const char* bytes, size_t len);

// Printers whose argument is a ByteWriter. Bytes that do not fit fail the writer with the first,
// and are the caller's fault, which ends the process, with the other two.
void CopyEncBytes(void* writer, const char* bytes, size_t len);
void AppendBytes(void* writer, const char* bytes, size_t len);
inline constexpr PrinterCB WriteContextPrinter = AppendBytes;

// The fewest of 1, 2 and 4 bytes that hold the number.
constexpr uint32_t WidthOf(uint32_t number) {
  return number <= UINT8_MAX ? 1 : number <= UINT16_MAX ? 2 : 4;
}

// Widths of 0, 1, 2 and 4 bytes are stored as the codes 0 to 3.
constexpr uint32_t CodeOfWidth(uint32_t width) { return std::min(width, 3u); }
constexpr uint32_t WidthOfCode(uint32_t code) { return code < 3 ? code : 4; }

// StoreLow may scribble on this many bytes past the end that it returns.
inline constexpr size_t kStoreSlack = sizeof(uint64_t);

// Stores the `width` low bytes of a number, little-endian, and returns their end.
inline char* StoreLow(char* out, uint64_t number, size_t width) {
  StoreLe<uint64_t>(out, number);
  return out + width;
}

// Collects small writes and hands them to a printer in large pieces: when it is full, on Flush and
// when it is destroyed.
class DocByteWriter {
 public:
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

  DocByteWriter(PrinterCB printerCB, void* arg) : printerCB_(printerCB), arg_(arg) {}
  DocByteWriter(const DocByteWriter&) = delete;
  DocByteWriter& operator=(const DocByteWriter&) = delete;
  ~DocByteWriter() { Flush(); }

  // The number of bytes written so far.
  uint64_t curOffset() const { return flushed_ + (end_ - staged_); }

  // No byte at or after this offset reaches the printer.
  void SetLimit(uint64_t offset) { limit_ = offset; }

  // Room for a few bytes and the slack of StoreLow; Commit is given the end of what was stored.
  template <size_t kBytes>
  char* Reserve() {
    static_assert(kBytes + kStoreSlack <= kCapacity);
    if (end_ > staged_ + (kCapacity - kBytes - kStoreSlack)) [[unlikely]]
      Flush();
    return end_;
  }
  void Commit(char* end) { end_ = end; }

  void WriteLow(uint64_t number, size_t width) {
    Commit(StoreLow(Reserve<sizeof number>(), number, width));
  }

  void Write(StringRef bytes) {
    if (bytes.size() <= room()) [[likely]] {
      end_ = CopyBytes(bytes, end_);
    } else {
      Flush();
      Print(bytes);
    }
  }

  void Flush();

  // Runs `hook` once, before the bytes written so far are next handed to the printer.
  void BeforeNextPrint(void (*hook)(void* ctx), void* ctx) {
    hook_ = hook;
    hookCtx_ = ctx;
  }
  // The staged byte at an offset that has been written but not handed to the printer yet.
  char* Unprinted(uint64_t offset) {
    VESK_CHECK(offset >= flushed_ && offset < curOffset());
    return staged_ + (offset - flushed_);
  }

 private:
  static constexpr size_t kCapacity = 2048;

  size_t room() const { return staged_ + kCapacity - end_; }
  void Print(StringRef bytes);

  const PrinterCB printerCB_;
  void* const arg_;
  uint64_t flushed_ = 0;
  uint64_t limit_ = kNoLimit;
  void (*hook_)(void* ctx) = nullptr;
  void* hookCtx_ = nullptr;
  char* end_ = staged_;
  char staged_[kCapacity];
};

// A ByteReader over a serialized document or, when partial, over a slice of one.
class DocByteReader : public ByteReader {
 public:
  explicit DocByteReader(StringRef bytes, bool isPartial = false)
      : ByteReader(bytes), isPartial_(isPartial) {}

  bool isPartial() const { return isPartial_; }

  // What a read past the end is reported as.
  int ShortReadError() const { return isPartial_ ? kErrPartialRead : EINVAL; }
  [[nodiscard]] int status() const { return ok() ? 0 : ShortReadError(); }

  // A little-endian number of at most eight bytes.
  uint64_t ReadLow(size_t width) {
    uint64_t number = 0;
    const ByteSpan bytes = ReadBytes(width);
    for (size_t i = 0; i < bytes.size(); ++i) number |= uint64_t{bytes[i]} << 8 * i;
    return number;
  }

 private:
  bool isPartial_;
};

}  // namespace vesk::fs
