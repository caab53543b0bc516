#include "rowformat/family_split.h"

#include <vector>

#include "rowformat/arena_objects.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document.h"

namespace vesk::fs {
namespace {

int NextSegment(JsonFieldNameParser& parser, StringRef path, PathSegment* segment) {
  const int err = parser.GetNextField(segment);
  if (err) PrintLine("Parse failed for path=%s with err=%d", std::string(path).c_str(), err);
  return err;
}

int CountSegments(StringRef path, size_t* count) {
  *count = 0;
  PathSegment segment;
  for (JsonFieldNameParser parser(path); parser.HasMoreFields(); ++*count) {
    if (int err = NextSegment(parser, path, &segment)) return err;
  }
  return 0;
}

// A field taken first is not carried off with the one around it. A malformed path is found before
// the document is touched.
int DetachDeepestFirst(std::span<SerFamInfo> families, Document* document) {
  std::vector<std::pair<size_t, SerFamInfo*>> byDepth;
  for (SerFamInfo& family : families) {
    if (int err = CountSegments(family.jsonPath, &byDepth.emplace_back(0, &family).first)) {
      return err;
    }
  }
  std::ranges::sort(byDepth, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [depth, family] : byDepth) {
    if (int err = setUpFamilyInfo(family, family->jsonPath, document)) return err;
  }
  return 0;
}

// Its delete time removes what the family held; without a create time nothing takes its place.
Document* MakeWrapper(Arena* arena, const SerFamInfo& family) {
  const bool creates = family.action == SerAction::SetBuffer;
  const TimeAndUniq createTime = creates ? kRowTimeMarker : TimeAndUniq();
  DocValue* value = creates ? family.cfRootKeyValue->value() : JsonValueAlloc(arena);
  if (!creates) value->SetNull();

  DocKeyValue* field = DocKeyValue::Alloc(arena, /*isArrayElement=*/false);
  field->SetKeyValue(kdummyKeyName, value);
  field->mutableTimeDescriptor() = {createTime, kRowTimeMarker, {}};

  Document* wrapper = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  wrapper->mutableTimeDescriptor() = {createTime, kRowTimeMarker, kRowTimeMarker};
  wrapper->AppendElement(field, /*setOrder=*/true);
  return wrapper;
}

// Null when the family has nothing to write.
Document* DocumentOf(const SerFamInfo& family, Document* rest, Arena* arena) {
  if (family.action == SerAction::NoAction) return nullptr;
  if (!isDefaultPath(family.jsonPath)) return MakeWrapper(arena, family);
  return rest->children().empty() ? nullptr : rest;
}

int SerializeToArena(Document* document, Arena* arena, StringRef* bytes) {
  const uint32_t size = document->GetRowColSerializedSize(/*storeFullTs=*/false);
  char* room = arena->Allocate(size);
  *bytes = {room, size};
  ByteWriter buffer(AsMutableBytes(room, size));
  DocByteWriter writer(CopyEncBytes, &buffer);
  return document->RowColSerialize(&writer, /*storeFullTs=*/false);
}

}  // namespace

std::optional<std::span<SerFamInfo>> getPerFamilySerBuffers(
    Arena* arena, Document* document, const FamilyPaths& cfIdToPath,
    std::span<const uint32_t> cfIds, std::span<const uint32_t> clientCompressionTypes) {
  const auto families = NewArrayInArena<SerFamInfo>(arena, cfIds.size());
  for (size_t i = 0; i < families.size(); ++i) {
    const char* path = cfIdToPath.Lookup(static_cast<int>(cfIds[i]));
    if (!path) return std::nullopt;
    families[i] = {.famId = cfIds[i], .jsonPath = path};
    if (i < clientCompressionTypes.size()) {
      families[i].clientCompressionType = clientCompressionTypes[i];
    }
  }
  if (DetachDeepestFirst(families, document)) return std::nullopt;
  for (SerFamInfo& family : families) {
    Document* share = DocumentOf(family, document, arena);
    if (share && SerializeToArena(share, arena, &family.serBuf)) return std::nullopt;
  }
  return families;
}

int setUpFamilyInfo(SerFamInfo* family, StringRef path, Document* document) {
  family->jsonPath = path;
  family->cfRootKeyValue = nullptr;
  family->action = SerAction::NoAction;
  if (!document) return EINVAL;
  if (int err = document->EnsureFullyDecoded()) return err;
  if (isDefaultPath(path)) family->action = SerAction::SetBuffer;

  Document* level = document;
  for (JsonFieldNameParser parser(path); parser.HasMoreFields();) {
    PathSegment segment;
    if (int err = NextSegment(parser, path, &segment)) return err;
    level->DropCachedSize();
    const int32_t slot = level->FindElement(segment.name);
    if (slot < 0) break;
    if (segment.isLast()) {
      family->cfRootKeyValue = level->VacateSlot(slot);
      family->action = SerAction::SetBuffer;
      break;
    }
    level = level->GetKeyValueAtIndex(slot)->nested();
    if (!level) {
      family->action = SerAction::DeleteCF;
      break;
    }
  }
  return 0;
}

bool isFamilyRoot(std::span<const SerFamInfo> families, const DocKeyValue* element, size_t* hint) {
  for (size_t step = 0; step < families.size(); ++step) {
    const size_t index = (*hint + step) % families.size();
    if (families[index].cfRootKeyValue == element) {
      *hint = index;
      return true;
    }
  }
  return false;
}

}  // namespace vesk::fs
