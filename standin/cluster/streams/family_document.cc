/*
 * Reads stored rows through a selection that starts out covering the whole row: the existence
 * check uses it as it is, while the reader of one family narrows it, then copies the bytes into
 * the caller's arena and decodes them there.
 */
#include "standin/cluster/streams/family_document.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rowformat/row_decoder.h"
#include "standin/cluster/tables/page_writer.h"

namespace vesk::fs::standin::streams {
namespace {

// Room for one row; the writer grows past it.
constexpr size_t kRowRoom = 4 << 10;

}  // namespace

tables::RowSelection WholeRows(const tables::Table& table) {
  tables::RowSelection selection;
  selection.isJson = table.schema.attr.json();
  for (const auto& [id, family] : table.schema.families) {
    // The family with an empty JSON path is the one at the document's root; without one,
    // defaultFamily keeps its initial value.
    if (family.jsonfamilypath().empty()) {
      selection.defaultFamily = id;
      break;
    }
  }
  return selection;
}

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
  // Indexing is done for its side effect: the entry it inserts limits the read to this family.
  selection.families[family];
  tables::PageWriter page(kRowRoom);
  std::vector<tables::FamilyLength> lengths;
  FailIf(!rows.Read(key, selection, page, &lengths), EIO);
  if (lengths.empty()) return nullptr;
  // The document refers into the bytes that it is decoded from, which must outlive the page.
  const size_t size = lengths.front().length;
  // A part of length 0 still asks the arena for one byte.
  char* bytes = arena.Allocate(std::max<size_t>(size, 1));
  // With a single family selected, its part starts at the page's first byte, so the front length
  // covers it.
  std::memcpy(bytes, page.bytes().data(), size);
  Document* document = DecodePart(arena, {bytes, size});
  FailIf(document == nullptr, EIO);
  return document;
}

Document* DecodePart(Arena& arena, std::string_view bytes) {
  return tables::TabletRows::DecodeDocument(arena, bytes);
}

}  // namespace vesk::fs::standin::streams
