#pragma once

#include <compare>
#include <cstdint>
#include <limits>

#include "rowformat/byte_streams.h"

namespace vesk::fs {

// The cell time of a version that the server is to stamp.
inline constexpr int64_t kRowColDefaultVersion = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kRowColInvalidEntryTS = 0;

// When something entered a table.
struct RowColEntryTime {
  int64_t entryTS = kRowColInvalidEntryTS;
  uint32_t msUniq = 0;  // Orders the entries of one millisecond.

  auto operator<=>(const RowColEntryTime&) const = default;
};

// The time of a value or a delete marker in a wide-column row.
//
// Its compact form is a descriptor byte, 00eeccuu, and then the entry, cell and uniquifier fields
// that the three codes call for. Differences are the row's base time minus the time.
class RowColTime {
 public:
  static constexpr int kMaxBufSz = 21;  // Of the compact form.

  RowColTime() = default;
  RowColTime(int64_t entryTS, int64_t cellTS, uint32_t msUniq, int32_t mergeSeq = 0) {
    Init(entryTS, cellTS, msUniq, mergeSeq);
  }

  void Init(int64_t entryTS, int64_t cellTS, uint32_t msUniq, int32_t mergeSeq) {
    entryTS_ = entryTS;
    cellTS_ = cellTS;
    msUniq_ = msUniq;
    mergeSeq_ = mergeSeq;
  }
  void InitWithCellTS(int64_t cellTS) { Init(kRowColInvalidEntryTS, cellTS, 0, 0); }

  int64_t EntryTS() const { return entryTS_; }
  int64_t CellTS() const { return cellTS_; }
  uint32_t MsUniq() const { return msUniq_; }
  int32_t MergeSeq() const { return mergeSeq_; }
  bool HasEntryTS() const { return entryTS_ != kRowColInvalidEntryTS; }
  RowColEntryTime EntryTime() const { return {entryTS_, msUniq_}; }

  std::strong_ordering CmpCellTS(const RowColTime& other) const {
    return cellTS_ <=> other.cellTS_;
  }
  // Which of the two was written later: by entry time when both have one, else by merge sequence.
  std::strong_ordering CmpEntryTS(const RowColTime& other) const {
    if (HasEntryTS() && other.HasEntryTS()) return EntryTime() <=> other.EntryTime();
    return mergeSeq_ <=> other.mergeSeq_;
  }
  // The merge sequence is not compared.
  bool Equals(const RowColTime& other) const {
    return cellTS_ == other.cellTS_ && EntryTime() == other.EntryTime();
  }

  // Writes the compact form and returns its length.
  int Encode(int64_t baseTS, char out[kMaxBufSz]) const;
  // The size of the fields that follow a descriptor.
  static uint32_t ByteSize(uint8_t descriptor);
  void DecodeFrom(int64_t baseTS, uint8_t descriptor, ByteSpan fields, int32_t mergeSeq);

 private:
  int64_t entryTS_ = kRowColInvalidEntryTS;
  int64_t cellTS_ = 0;  // The version that users see.
  uint32_t msUniq_ = 0;
  int32_t mergeSeq_ = 0;  // The rank of the input in a merge, higher being newer; never stored.
};

}  // namespace vesk::fs
