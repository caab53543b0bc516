// Reading one family of a row of a document table as a document, for the stream server's own
// look at topic metadata, message counts and the fields that conditions test.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/arena.h"
#include "rowformat/document.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::streams {

// What reads a row whole: all its families, one version, as a consumer's scan takes it.
tables::RowSelection WholeRows(const tables::Table& table);
// The id of the family of that name, or 0.
int32_t FamilyId(const tables::Table& table, std::string_view name);
// Whether the row exists, with anything left in any family.
bool RowExists(const tables::Table& table, const tables::TabletRows& rows, std::string_view key);
// What a row holds in one family, merged, as a document in `arena`; null when it holds nothing
// there. A non-root family's content lies under the field "v". Throws Failure(EIO) when the stored
// bytes do not decode.
Document* ReadFamily(Arena& arena, const tables::Table& table, const tables::TabletRows& rows,
                     std::string_view key, int32_t family);
// The document in a family's part of a put, which refers into those bytes; null when it does not
// decode.
Document* DecodePart(Arena& arena, std::string_view bytes);

}  // namespace vesk::fs::standin::streams
