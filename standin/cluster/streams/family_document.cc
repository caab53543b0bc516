#include "standin/cluster/streams/family_document.h"

#include <cstring>
#include <vector>

#include "rowformat/row_decoder.h"
#include "standin/cluster/tables/page_writer.h"

namespace vesk::fs::standin::streams {
namespace {

// Room for one row; the writer grows past it.
constexpr size_t kRowRoom = 4 << 10;

tables::RowSelection WholeRows(const tables::Table& table) {
  tables::RowSelection selection;
  selection.isJson = table.schema.attr.json();
  for (const auto& [id, family] : table.schema.families) {
    if (family.jsonfamilypath().empty()) {
      selection.defaultFamily = id;
      break;
    }
  }
  return selection;
}

}  // namespace

int32_t FamilyId(const tables::Table& table, std::string_view name) {
  const tables::Family* family = table.schema.FindFamily(name);
  return family ? family->schfamily().id() : 0;
}

bool RowExists(const tables::Table& table, const tables::TabletRows& rows, std::string_view key) {
  tables::PageWriter page(kRowRoom);
  std::vector<tables::FamilyLength> lengths;
  FailIf(!rows.Read(key, WholeRows(table), page, &lengths), EIO);
  return !lengths.empty();
}

Document* ReadFamily(Arena& arena, const tables::Table& table, const tables::TabletRows& rows,
                     std::string_view key, int32_t family) {
  tables::RowSelection selection = WholeRows(table);
  selection.families[family];
  tables::PageWriter page(kRowRoom);
  std::vector<tables::FamilyLength> lengths;
  FailIf(!rows.Read(key, selection, page, &lengths), EIO);
  if (lengths.empty()) return nullptr;
  // The document refers to the bytes that it was decoded from, so they live in its arena.
  char* bytes = arena.Allocate(lengths.front().length);
  std::memcpy(bytes, page.bytes().data(), lengths.front().length);
  Document* document = DecodePart(arena, {bytes, lengths.front().length});
  FailIf(document == nullptr, EIO);
  return document;
}

Document* DecodePart(Arena& arena, std::string_view bytes) {
  Document* document = nullptr;
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes, /*fullDecode=*/true, nullptr, nullptr,
                                             &document) != 0) {
    return nullptr;
  }
  return document;
}

}  // namespace vesk::fs::standin::streams
