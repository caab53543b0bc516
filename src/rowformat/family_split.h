// A JSON table stores a document in pieces: each column family holds the field at its path, wrapped
// in a document of one field, and the default family holds the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/hash_table.h"
#include "base/string_ref.h"
#include "compress/compression_type.h"

namespace vesk::fs {

class DocKeyValue;
class Document;

// The key of a wrapper's field.
inline constexpr StringRef kdummyKeyName = "v";

enum class SerAction {
  Unknown,
  NoAction,   // The document has nothing at the family's path.
  SetBuffer,  // It has.
  DeleteCF,   // A scalar is in the way of the path, so what the family holds must go.
};

// One family's share of a document.
struct SerFamInfo {
  uint32_t famId = 0;
  StringRef jsonPath;
  uint32_t clientCompressionType = CompressionType::OFF;  // For the caller to apply.
  StringRef serBuf;                                       // Empty when there is nothing to write.
  SerAction action = SerAction::Unknown;
  DocKeyValue* cfRootKeyValue = nullptr;  // The detached field; the default family has none.
};

// From a family's id to its NUL-terminated path.
using FamilyPaths = HashTable<int, const char*>;

inline bool isDefaultPath(StringRef path) { return path.empty(); }

// Serializes the share of each family in `cfIds`, in that order, into the arena. A field belongs to
// the family with the longest path, and is taken out of `document`. `clientCompressionTypes` is
// empty or parallel to `cfIds`. Gives nothing when a path is missing or malformed, or the document
// is missing or cannot be written.
std::optional<std::span<SerFamInfo>> getPerFamilySerBuffers(
    Arena* arena, Document* document, const FamilyPaths& cfIdToPath,
    std::span<const uint32_t> cfIds, std::span<const uint32_t> clientCompressionTypes = {});

// Decides a family's action and detaches its field. Returns 0 or EINVAL.
[[nodiscard]] int setUpFamilyInfo(SerFamInfo* family, StringRef path, Document* document);

// The search starts at `*hint`, and leaves it at the family found.
bool isFamilyRoot(std::span<const SerFamInfo> families, const DocKeyValue* element, size_t* hint);

}  // namespace vesk::fs
