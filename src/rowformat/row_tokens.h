// The tokens of a wide-column row of one family. All integers are little-endian.
//
//   row    = [base time token] run { column }
//   column = name length (uint16), name, run
//   run    = tokens, of which the final one has kRowColLastValueFlag
//   token  = type byte, [time], payload
//
// The first run holds the row's deletes and the map token. A time is the 8-byte cell time or, after
// a base time token, the compact form of RowColTime.
#pragma once

#include <cstdint>

#include "rowformat/byte_streams.h"
#include "rowformat/row_time.h"

namespace vesk::fs {

enum RowColValType : uint8_t {
  kRowColDeleteAll = 1,     // Deletes the versions of the column, or row, up to its time.
  kRowColMap = 4,           // Opens the columns. No time.
  kRowColExternalFile = 8,  // Container id, inode number and uniquifier, each a uint32.
  kRowColBinary8 = 16,      // A length of 8, 16 or 32 bits, then the bytes.
  kRowColBinary16 = 17,
  kRowColBinary32 = 18,
  kRowColDeleteExact = 20,  // Deletes the version with its cell time.
  kRowColBaseTS = 22,       // A positive int64. No time.
};

inline constexpr uint8_t kRowColLastValueFlag = 0x80;

constexpr bool IsRowColDelete(RowColValType type) {
  return type == kRowColDeleteAll || type == kRowColDeleteExact;
}

// The position in one row, which is read in place and must outlive it.
struct RowColParseCtx {
  enum State { kInit, kFoundBaseTS, kFoundField, kFoundValue, kFinished };

  struct Value {
    bool isLast = false;
    RowColValType type = kRowColMap;
    StringRef data;        // The payload, with its length prefix.
    size_t binOffset = 1;  // The size of a binary's length prefix.
  };

  static inline const RowColTime kDefaultTime{kRowColInvalidEntryTS, kRowColDefaultVersion, 0};

  // `defaultTS` supplies what the row's times leave out.
  explicit RowColParseCtx(StringRef row, const RowColTime& defaultTS = kDefaultTime)
      : reader(row), defaultTS(defaultTS) {}
  RowColParseCtx() : RowColParseCtx(StringRef()) {}

  State state = kInit;
  ByteReader reader;
  RowColTime defaultTS;
  int64_t baseTS = 0;
  StringRef field;    // In kFoundField.
  Value value;        // In kFoundValue.
  RowColTime rctime;  // The time of `value`, if its type has one.
};

// Advances by one token or column name. Returns 0, or -1 for a malformed or finished row.
[[nodiscard]] int RowColParseNext(RowColParseCtx* ctx);

// Writes tokens to a printer as they come, and checks nothing.
struct RowColTokenWriter {
  void WriteBytes(StringRef bytes) const;
  // The number of bytes of a payload that is not given: for a printer that only counts.
  void WriteCount(size_t length) const;
  void WriteNumber(uint64_t number, size_t width) const;
  void WriteBaseTS() const;
  void WriteMap() const;
  void WriteColumnName(StringRef name) const;
  // The type byte and the time; the payload is for the caller to add.
  void WriteTokenHead(RowColValType type, bool isLast, const RowColTime& time) const;

  PrinterCB cb = nullptr;
  void* cbarg = nullptr;
  int64_t baseTS = 0;
  bool compressTime = false;
};

}  // namespace vesk::fs
