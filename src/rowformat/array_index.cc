/*
 * Builds, orders and serializes the descriptors that identify array elements. An absolute one
 * keeps its number in the time field of index_. For an array set as a whole, AssociativeAt comes
 * first and AssignPosition next, before the size is taken. Size, writer and parser must agree on
 * the layout and be given the same row time, since insertion times are stored against it.
 */
#include "rowformat/array_index.h"

#include "base/check.h"

namespace vesk::fs {
namespace {

constexpr uint8_t IndexTypeMask = 1;
constexpr int IndexTimestampSizeShift = 1;
constexpr int IndexUniqSizeShift = 6;
constexpr uint32_t kSpelledOutWidth = 3;  // The code; the width's own length and the width follow.

}  // namespace

ArrayIndexDescriptor ArrayIndexDescriptor::Absolute(uint32_t index) {
  ArrayIndexDescriptor descriptor;
  descriptor.index_.time_ = index;
  return descriptor;
}

ArrayIndexDescriptor ArrayIndexDescriptor::Associative(const TimeAndUniq& time,
                                                       StringRef position) {
  ArrayIndexDescriptor descriptor;
  // Longer input ends the process, so ParseFromRowCol tests the width first. The bytes are copied;
  // the source may go away afterwards.
  VESK_CHECK(position.size() <= descriptor.uniq_.size());
  descriptor.type_ = ArrayIndexTypeAssociative;
  descriptor.index_ = time;
  descriptor.uniqSize_ = position.size();
  CopyBytes(position, descriptor.uniq_.data());
  return descriptor;
}

ArrayIndexDescriptor ArrayIndexDescriptor::AssociativeAt(uint32_t index) {
  ArrayIndexDescriptor descriptor = Associative({index, 0}, {});
  descriptor.assocIndexAsAbsIndex_ = true;
  return descriptor;
}

int ArrayIndexDescriptor::Compare(const ArrayIndexDescriptor& other) const {
  if (type_ != other.type_) return type_ - other.type_;
  if (index_ != other.index_) return index_ < other.index_ ? -1 : 1;
  // Positions are big-endian, so at equal widths byte order is numeric order.
  return uniqSize_ == 0 || other.uniqSize_ == 0 ? 0 : position().compare(other.position());
}

uint32_t ArrayIndexDescriptor::GetUniqSize(uint32_t numElementsInArray) {
  // 255 elements need 1 byte, 256 need 2: (9 + 7) / 8. The maximum gives an empty array width 1.
  return std::max<uint32_t>(1, (std::bit_width(numElementsInArray) + 7) / 8);
}

// Keeps the low bytes of the number: index 5 among 300 elements becomes 00 05. Replacing the whole
// descriptor resets the time and clears the flag, so a second call does nothing.
void ArrayIndexDescriptor::AssignPosition(uint32_t numElementsInArray) {
  if (!assocIndexAsAbsIndex_) return;
  char bytes[sizeof(uint32_t)];
  StoreBe<uint32_t>(bytes, absIndex());
  // A merge may have left fewer elements than the array was set with.
  const uint32_t width = GetUniqSize(std::max(numElementsInArray, absIndex()));
  *this = Associative({}, {std::end(bytes) - width, width});
}

uint32_t ArrayIndexDescriptor::GetRowColSerializedSize(const TimeAndUniq& rowTs) const {
  if (!isAssociative()) return 1 + sizeof(uint32_t);
  return 1 + TimeCodes(index_, rowTs).size() + (SpellsOutWidth() ? 2 : 0) + uniqSize_;
}

char* ArrayIndexDescriptor::RowColSerialize(char* out, const TimeAndUniq& rowTs) const {
  // StoreLow writes eight bytes each time, so the stores must run front to back.
  if (!isAssociative()) return StoreLow(StoreLow(out, 0, 1), absIndex(), sizeof(uint32_t));
  if (!index_.CanBeStored()) return nullptr;

  const TimeCodes codes(index_, rowTs);
  // Widths 1 to 3 become codes 0 to 2; 0 and 4 are spelled out.
  const uint32_t widthCode = SpellsOutWidth() ? kSpelledOutWidth : uniqSize_ - 1;
  *out++ = static_cast<char>(type_ | codes.bits() << IndexTimestampSizeShift |
                             widthCode << IndexUniqSizeShift);
  out = codes.WriteTime(out, index_, rowTs);
  if (SpellsOutWidth()) out = StoreLow(StoreLow(out, 1, 1), uniqSize_, 1);
  return CopyBytes(position(), out);
}

// A 0 does not rule out a short read; the reader's status() tells of that.
int ArrayIndexDescriptor::ParseFromRowCol(DocByteReader* reader, const TimeAndUniq& rowTs) {
  const uint8_t descriptor = reader->ReadByte();
  if ((descriptor & IndexTypeMask) == ArrayIndexTypeAbsolute) {
    *this = Absolute(reader->ReadLe<uint32_t>());
    return 0;
  }
  const TimeAndUniq time = TimeCodes(descriptor >> IndexTimestampSizeShift).ReadTime(reader, rowTs);
  const uint32_t widthCode = descriptor >> IndexUniqSizeShift;
  uint32_t width = widthCode + 1;
  if (widthCode == kSpelledOutWidth) {
    const uint8_t widthBytes = reader->ReadByte();
    if (widthBytes > sizeof width) return EINVAL;
    width = reader->ReadLow(widthBytes);
    if (width > uniq_.size()) return EINVAL;
  }
  *this = Associative(time, reader->ReadString(width));
  return 0;
}

}  // namespace vesk::fs
