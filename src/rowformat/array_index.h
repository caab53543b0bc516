#pragma once

#include <array>
#include <cstdint>

#include "rowformat/time_descriptor.h"

namespace vesk::fs {

enum ArrayIndexType : uint8_t { ArrayIndexTypeAbsolute, ArrayIndexTypeAssociative };

// What identifies an element of an array: its number, or the time of its insertion and its position
// among the elements inserted with it, which stay the same while the array changes.
//
// Serialized, an absolute index is a zero byte and a uint32. An associative one is a byte with bit
// 0 set, the TimeCodes in bits 1-5 and the position's width less one in bits 6-7; the time, against
// the row time; and the position, big-endian. The widest code has the width spelled out before it.
class ArrayIndexDescriptor {
 public:
  static constexpr size_t kMaxSize = 1 + TimeCodes::kMaxSize + 2 + 4;

  static ArrayIndexDescriptor Absolute(uint32_t index);
  // `position` has at most four bytes.
  static ArrayIndexDescriptor Associative(const TimeAndUniq& time, StringRef position);
  // For an array that is set as a whole: a number until AssignPosition makes it a position.
  static ArrayIndexDescriptor AssociativeAt(uint32_t index);

  ArrayIndexType type() const { return type_; }
  bool isAssociative() const { return type_ == ArrayIndexTypeAssociative; }
  const TimeAndUniq& index() const { return index_; }
  uint32_t absIndex() const { return static_cast<uint32_t>(index_.time_); }
  StringRef position() const { return {uniq_.data(), uniqSize_}; }

  // Positions count only when both have one.
  int Compare(const ArrayIndexDescriptor& other) const;

  // The width of the positions in an array of that size.
  static uint32_t GetUniqSize(uint32_t numElementsInArray);
  // Comes before sizing; affects only an index that AssociativeAt made.
  void AssignPosition(uint32_t numElementsInArray);

  uint32_t GetRowColSerializedSize(const TimeAndUniq& rowTs) const;
  // `out` has room for kMaxSize + kStoreSlack bytes. Returns the end, or null for an insertion
  // time past 48 bits.
  char* RowColSerialize(char* out, const TimeAndUniq& rowTs) const;
  // Returns 0, or EINVAL for a position of more than four bytes.
  [[nodiscard]] int ParseFromRowCol(DocByteReader* reader, const TimeAndUniq& rowTs);

 private:
  bool SpellsOutWidth() const { return uniqSize_ == 0 || uniqSize_ == uniq_.size(); }

  TimeAndUniq index_;
  std::array<char, 4> uniq_ = {};
  uint8_t uniqSize_ = 0;
  ArrayIndexType type_ = ArrayIndexTypeAbsolute;
  bool assocIndexAsAbsIndex_ = false;
};

}  // namespace vesk::fs
