// Input: how to read, a key entry of a spill as its key index stores it, and a stored spill map
// entry with its extension. What decodes must fit the buffers it was given, and each value's row
// meta record must read without leaving the decoded bytes.

#include "base/byte_reader.h"
#include "bulkload/spill.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_records.pb.h"
#include "fileserver.pb.h"
#include "fuzz/fuzz_target.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t { kNeedRowIndex = 1, kSmallBuffer = 2, kNoInline = 4, kExtension = 8 };

void ReadEntry(int fmtVersion, uint8_t flags, uint64_t baseTime, StringRef entry) {
  // The buffer is of exactly its size, so that a write past it is caught.
  std::vector<char> descBuf((flags & kSmallBuffer) != 0 ? 100 : 4096);
  std::vector<char> inlineBuf(kSpillMaxTotalInlineSz);
  size_t descLen = 0;
  if (!Spill::ParseKeyEntry(fmtVersion, entry, descBuf,
                            (flags & kNoInline) != 0 ? nullptr : inlineBuf.data(),
                            (flags & kNeedRowIndex) != 0, &descLen)) {
    return;
  }
  VESK_CHECK(descLen <= descBuf.size());
  const std::vector<char> decoded(descBuf.begin(), descBuf.begin() + descLen);
  const SpillKeyEntryDesc desc = Spill::ReadDesc({decoded.data(), decoded.size()});
  VESK_CHECK(desc.nFam <= kSpillMaxRowFamilies && desc.DescSize() <= descLen);
  VESK_CHECK(desc.inlineBufLen <= kSpillMaxTotalInlineSz);
  if ((flags & kNeedRowIndex) == 0) return;
  for (int k = -1; k <= static_cast<int>(desc.nFam); ++k) {
    RowMetaInfo info;
    Spill::RowMetaInfoRead({decoded.data(), decoded.size()}, k, baseTime, &info);
  }
}

void ReadMapEntry(uint8_t flags, StringRef main, StringRef extension) {
  KvMsg kv;
  kv.mutable_key()->set_intkey(3);
  kv.set_value(main.data(), main.size());
  SpillMapEntry entry;
  if (!FillSpillMapEntry(kv, 3, &entry)) return;
  if ((flags & kExtension) != 0) {
    kv.mutable_key()->set_intkey(3 | 0x80000000);
    kv.set_value(extension.data(), extension.size());
    FillSpillMapEntry(kv, 3, &entry);
  }
  int last = -7;
  for (int id : {1, 2, 1, 9}) Spill::FindFamilyEntry(entry, id, &last);
  DBTimeRange range;
  Spill::ComputeTimeRangeForSpillEntries(&entry, 1, &range);
}

std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> 8 * i);
  return bytes;
}

}  // namespace

std::vector<std::string> Seeds() {
  // Two families: the first with a row index, the second inline; then the index and two records.
  const std::string v2 = Le32(2 | 2 << 10) + Le32(1 | 1u << 30) + Le32(0) + Le32(5) +
                         Le32(2 | 1u << 31) + Le32(0) + Le32(2) + "ab" + Le32(3) + "xyz" + Le32(4) +
                         Le32(2) + FromHex("0a 02 08 01") + FromHex("0a 00");
  SpillKeyEntry v0;
  auto* value = v0.add_values();
  value->set_id(4);
  value->set_offset(1);
  value->set_length(3);
  value->set_inlined(true);
  v0.set_inlinevalue("abcd");

  SpillMapEntry main;
  main.mutable_fid()->set_cid(1);
  main.mutable_fid()->set_cinum(2);
  main.mutable_fid()->set_uniq(3);
  auto* family = main.add_families();
  family->set_id(1);
  family->mutable_timerange()->set_maxts(9);
  main.add_families()->set_id(2);
  SpillMapEntry extension;
  *extension.mutable_fid() = main.fid();
  extension.set_bloom("bits");

  const std::string head2 = FromHex("02 09 e803000000000000");
  return {JoinParts({head2, v2, main.SerializeAsString(), extension.SerializeAsString()}),
          JoinParts({FromHex("01 03 0000000000000000"), v2}),
          JoinParts({FromHex("00 01 0000000000000000"), v0.SerializeAsString()})};
}

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const int fmtVersion = head.ReadByte() % 4;
  const uint8_t flags = head.ReadByte();
  const uint64_t baseTime = head.ReadLe<uint64_t>();
  ReadEntry(fmtVersion, flags, baseTime, parts.Next());
  const StringRef main = parts.Next();
  ReadMapEntry(flags, main, parts.Next());
}

}  // namespace vesk::fs::test
