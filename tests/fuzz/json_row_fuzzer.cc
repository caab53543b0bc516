// Input: a document table's families (each an id byte and a byte that picks its field path), then
// the row's family buffers (each its family's id byte and the serialized document). A row that
// decodes is a document that splits into the families again, and those join into a document once
// more. The paths are the kinds a table can have: the server refuses others when families are made.

#include <algorithm>
#include <vector>

#include "base/arena.h"
#include "base/byte_reader.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/table_inode.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "support/bytes.h"
#include "table/json_codec.h"

namespace vesk::fs::test {
namespace {

constexpr std::string_view kKey = "row";
constexpr std::string_view kPaths[] = {"", "a", "a.b", "a.c", "b", "a.b.c", "x.y"};

std::vector<FamilyPath> ReadFamilies(StringRef bytes) {
  ByteReader reader(bytes);
  std::vector<FamilyPath> families;
  while (reader.remaining() >= 2) {
    const uint32_t id = reader.ReadByte();
    families.push_back({id, std::string(kPaths[reader.ReadByte() % std::size(kPaths)])});
  }
  return families;
}

// 0, or the decoder's error.
int Decode(Arena* arena, Inode& table, std::vector<PerCFRowCol> rowCols, JsonRecord* record) {
  std::vector<PerCFRowCol*> pointers;
  for (PerCFRowCol& rowCol : rowCols) pointers.push_back(&rowCol);
  PerCFRowCol* none = nullptr;
  return JsonCoDec::decode(arena, &table, pointers.empty() ? &none : pointers.data(),
                           static_cast<int>(pointers.size()), record);
}

std::string FamilyList(std::initializer_list<std::pair<uint8_t, std::string_view>> families) {
  std::string bytes;
  for (const auto& [id, path] : families) {
    bytes.push_back(static_cast<char>(id));
    bytes.push_back(static_cast<char>(std::ranges::find(kPaths, path) - std::begin(kPaths)));
  }
  return bytes;
}

std::string Buffer(uint8_t id, std::string_view document) {
  return std::string(1, static_cast<char>(id)).append(document);
}

}  // namespace

std::vector<std::string> Seeds() {
  // A field "c" holding the text "hi", and the same as the field "v" of a family's wrapper.
  const std::string textC = FromHex("00 05  03 21 05 00 63 6869  00");
  const std::string textV = FromHex("00 15  03 21 05 00 76 6869  00");
  const std::string withA = FromHex("00 15  10 11 05 01 61 00  03 21 05 00 63 6869  00");
  return {
      JoinParts({FamilyList({{1, ""}, {2, "a.b"}}), Buffer(1, withA), Buffer(2, textV)}),
      JoinParts({FamilyList({{1, ""}, {2, "a.b"}, {3, "x.y"}}), Buffer(2, textV), Buffer(1, textC),
                 Buffer(3, textV)}),
      JoinParts({FamilyList({{1, ""}}), Buffer(1, textC)}),
  };
}

void TryInput(std::string_view input) {
  Parts parts(input);
  const std::vector<FamilyPath> families = ReadFamilies(parts.Next());
  if (families.empty()) return;
  Inode& table = TableInode(kJsonTable, families);
  std::vector<PerCFRowCol> rowCols;
  while (!parts.empty()) {
    const StringRef buffer = parts.Next();
    if (buffer.empty()) continue;
    rowCols.push_back({static_cast<uint8_t>(buffer[0]), buffer.substr(1)});
  }

  Arena arena;
  JsonRecord record(kKey, &arena, /*isRoot=*/true, /*isArray=*/false, /*init=*/false);
  if (Decode(&arena, table, rowCols, &record) != 0) {
    VESK_CHECK(record.document() == nullptr);
    return;
  }
  Document* document = record.document();
  VESK_CHECK(document != nullptr);
  if (document->EnsureFullyDecoded() != 0) return;
  for (const FamilyPath& family : families) document->GetValueAtPath(family.path);
  // A document read from outside bytes need not write again; trying reaches every value of it.
  std::string bytes;
  DocByteWriter writer(AppendToString, &bytes);
  (void)document->RowColSerialize(&writer, /*storeFullTs=*/true);

  PerCFRowCol** split = nullptr;
  int count = 0;
  if (JsonCoDec::encode(&arena, &table, &record, &split, count) != 0) return;
  std::vector<PerCFRowCol> again;
  for (int i = 0; i < count; ++i) again.push_back(*split[i]);
  JsonRecord joined(kKey, &arena, /*isRoot=*/true, /*isArray=*/false, /*init=*/false);
  VESK_CHECK(count == 0 || Decode(&arena, table, again, &joined) == 0);
}

}  // namespace vesk::fs::test
