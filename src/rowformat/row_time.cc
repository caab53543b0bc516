/*
 * Packs an entry time, a cell time and a uniq number into a descriptor byte and up to three
 * fields, and unpacks them. Encode chooses a short form for each, where possible a difference from
 * a base time, and puts the choices into the descriptor as two-bit codes. ByteSize and DecodeFrom
 * get the widths back from those codes, so both sides need the same base time, tables and field
 * order.
 */
#include "rowformat/row_time.h"

#include <utility>

namespace vesk::fs {
namespace {

// The values are stored in the descriptor and also index the size tables below, so the order of
// codes and sizes must stay matched.
enum EntryTSType { ENTRY_TS_UNKNOWN, ENTRY_TS_BASE, ENTRY_TS_DIFFBASE_4B, ENTRY_TS_8B };
enum CellTSType { CELL_TS_ENTRY, CELL_TS_DIFFBASE_2B, CELL_TS_DIFFBASE_4B, CELL_TS_8B };
enum MSUniqType { MS_UNIQ_DEFAULT, MS_UNIQ_1BYTE, MS_UNIQ_2BYTE, MS_UNIQ_4BYTE };

constexpr uint32_t EntryTSSz[] = {0, 0, 4, 8};
constexpr uint32_t CellTSSz[] = {0, 2, 4, 8};
constexpr uint32_t MSUniqSz[] = {0, 1, 2, 4};

// The entry code sits in bits 4 and 5, the cell code in 2 and 3, the uniq code in 0 and 1. Codes
// 2, 1 and 0 make 0x24, whose fields take 4 + 2 + 0 = 6 bytes.
constexpr int kEntryShift = 4;
constexpr int kCellShift = 2;
constexpr int kCodeMask = 3;

EntryTSType DecodeEntryTSType(uint8_t descriptor) {
  return static_cast<EntryTSType>(descriptor >> kEntryShift & kCodeMask);
}
CellTSType DecodeCellTSType(uint8_t descriptor) {
  return static_cast<CellTSType>(descriptor >> kCellShift & kCodeMask);
}
MSUniqType DecodeMSUniqType(uint8_t descriptor) {
  return static_cast<MSUniqType>(descriptor & kCodeMask);
}

// Wraps around, so that any two times have a difference that decodes back.
int64_t Minus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// A code, and the number that its field holds.
template <typename Type>
using Field = std::pair<Type, int64_t>;

Field<EntryTSType> EntryField(int64_t entryTS, int64_t baseTS) {
  // Tested first, because this marker has a code of its own and must not be turned into a
  // difference.
  if (entryTS == kRowColInvalidEntryTS) return {ENTRY_TS_UNKNOWN, 0};
  const int64_t difference = Minus(baseTS, entryTS);
  if (difference == 0) return {ENTRY_TS_BASE, 0};
  if (std::in_range<int32_t>(difference)) return {ENTRY_TS_DIFFBASE_4B, difference};
  return {ENTRY_TS_8B, entryTS};
}

Field<CellTSType> CellField(int64_t cellTS, int64_t entryTS, int64_t baseTS) {
  if (cellTS == entryTS) return {CELL_TS_ENTRY, 0};
  // With a base of 100000, a cell time of 99000 differs by 1000 and fits two bytes. One of 60000
  // differs by 40000, above the 32767 that two signed bytes hold, and takes four.
  const int64_t difference = Minus(baseTS, cellTS);
  if (std::in_range<int16_t>(difference)) return {CELL_TS_DIFFBASE_2B, difference};
  if (std::in_range<int32_t>(difference)) return {CELL_TS_DIFFBASE_4B, difference};
  return {CELL_TS_8B, cellTS};
}

int64_t ReadEntryTS(EntryTSType type, int64_t baseTS, ByteReader& fields) {
  if (type == ENTRY_TS_UNKNOWN) return kRowColInvalidEntryTS;
  if (type == ENTRY_TS_BASE) return baseTS;
  // Read as signed, since a time later than the base was stored as a negative difference.
  if (type == ENTRY_TS_DIFFBASE_4B) return Minus(baseTS, fields.ReadLe<int32_t>());
  return fields.ReadLe<int64_t>();
}

int64_t ReadCellTS(CellTSType type, int64_t entryTS, int64_t baseTS, ByteReader& fields) {
  if (type == CELL_TS_ENTRY) return entryTS;
  if (type == CELL_TS_DIFFBASE_2B) return Minus(baseTS, fields.ReadLe<int16_t>());
  if (type == CELL_TS_DIFFBASE_4B) return Minus(baseTS, fields.ReadLe<int32_t>());
  return fields.ReadLe<int64_t>();
}

}  // namespace

int RowColTime::Encode(int64_t baseTS, char out[kMaxBufSz]) const {
  const auto [entryType, entry] = EntryField(entryTS_, baseTS);
  const auto [cellType, cell] = CellField(cellTS_, entryTS_, baseTS);
  // Zero gets width 0 here, so that it takes up no bytes.
  const uint32_t uniqType = CodeOfWidth(msUniq_ == 0 ? 0 : WidthOf(msUniq_));

  // The slack gives StoreLow room past the last field, which `out` need not have; only the bytes
  // up to `end` are copied there.
  char bytes[kMaxBufSz + kStoreSlack];
  char* end = StoreLow(bytes, entryType << kEntryShift | cellType << kCellShift | uniqType, 1);
  end = StoreLow(end, entry, EntryTSSz[entryType]);
  end = StoreLow(end, cell, CellTSSz[cellType]);
  end = StoreLow(end, msUniq_, MSUniqSz[uniqType]);
  return static_cast<int>(std::copy(bytes, end, out) - out);
}

// Counts the fields alone, without the descriptor byte.
uint32_t RowColTime::ByteSize(uint8_t descriptor) {
  return EntryTSSz[DecodeEntryTSType(descriptor)] + CellTSSz[DecodeCellTSType(descriptor)] +
         MSUniqSz[DecodeMSUniqType(descriptor)];
}

void RowColTime::DecodeFrom(int64_t baseTS, uint8_t descriptor, ByteSpan fields, int32_t mergeSeq) {
  DocByteReader reader(AsStringView(fields));
  // Must come before the cell time, which under CELL_TS_ENTRY is a copy of this one.
  entryTS_ = ReadEntryTS(DecodeEntryTSType(descriptor), baseTS, reader);
  cellTS_ = ReadCellTS(DecodeCellTSType(descriptor), entryTS_, baseTS, reader);
  msUniq_ = reader.ReadLow(MSUniqSz[DecodeMSUniqType(descriptor)]);
  // Not part of the encoding, so the caller supplies it.
  mergeSeq_ = mergeSeq;
}

}  // namespace vesk::fs
