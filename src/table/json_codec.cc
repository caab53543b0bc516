#include "table/json_codec.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/hash_table.h"
#include "base/stable_sort.h"
#include "client/inode.h"
#include "compress/compression_type.h"
#include "rowformat/byte_streams.h"
#include "rowformat/document.h"
#include "rowformat/family_split.h"
#include "rowformat/field_path.h"
#include "rowformat/json_record.h"
#include "rowformat/row_encoder.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {

const char* jsondeleteCFBuf = nullptr;
uint32_t jsondeleteCFBufSize = 0;

namespace {

// One version of the table's JSON schema: both maps and the family count, read under one hold of
// the table's lock, so that a refresh cannot pair the maps of one version with the count of
// another.
struct FamilyMaps {
  std::shared_ptr<const IdToJsonPath> idToPath;
  std::shared_ptr<const SortedFamilyIds> sortedIds;
  size_t numFamilies = 0;
};

FamilyMaps TakeFamilyMaps(Inode& inode) {
  FamilyMaps maps;
  const TableState* state = inode.tableIfAny<TableState>();
  if (state == nullptr) return maps;
  MutexLock locked(state->lock);
  maps.idToPath = state->schema.idToJsonPath;
  maps.sortedIds = state->schema.sortedIds;
  maps.numFamilies = state->schema.families.size();
  return maps;
}

template <typename T>
T* ArenaArray(Arena* arena, size_t count) {
  if (count == 0) return nullptr;
  return reinterpret_cast<T*>(arena->AllocateAligned(sizeof(T) * count));
}

int ParseInto(Document* document, StringRef bytes) {
  DocByteReader reader(bytes, /*isPartial=*/false);
  return document->ParseFromRowCol(&reader, /*callbacks=*/nullptr, /*fullDecode=*/true);
}

void PrintMissingValue(int i, const PerCFRowCol& rowCol, StringRef path, PerCFRowCol** all,
                       int numRowCols) {
  TRACE(Client, Err, "cf %d/%d doc did not find 'v'", i, rowCol.cfid);
  TRACE(Client, Err, " -> got doc sz=%d, path:%s/%d", static_cast<int>(rowCol.cfRowCol.size()),
        path, static_cast<int>(path.size()));
  for (int j = 0; j < numRowCols; ++j) {
    if (all[j] == nullptr) continue;
    TRACE(Client, Err, " rowcol (%p/%d) @ idx %d.",
          static_cast<const void*>(all[j]->cfRowCol.data()),
          static_cast<int>(all[j]->cfRowCol.size()), j);
  }
}

// Places one non-default family's value at the family's path in `root`.
int PlaceFamily(Arena* arena, Document* root, int i, PerCFRowCol** all, int numRowCols,
                StringRef path) {
  const PerCFRowCol& rowCol = *all[i];
  Document* family = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  if (int err = ParseInto(family, rowCol.cfRowCol)) {
    TRACE(Client, Err, "cf %d doc parse failed for id=%d with %d.", i, rowCol.cfid, err);
    return err;
  }
  const int32_t slot = family->FindElement(kdummyKeyName);
  if (slot < 0) {
    PrintMissingValue(i, rowCol, path, all, numRowCols);
    return EINVAL;
  }
  JsonFieldNameParser parser(path);
  return root->createOrInsertElement(&parser, family->GetKeyValueAtIndex(slot)->value());
}

// The number of fields on the way to the end of `path`; a path that does not parse counts as the
// deepest, and placing its family reports why.
size_t PathDepth(StringRef path) {
  JsonFieldNameParser parser(path);
  size_t depth = 0;
  for (PathSegment segment; parser.HasMoreFields(); ++depth) {
    if (parser.GetNextField(&segment) != 0) return SIZE_MAX;
  }
  return depth;
}

int CheckDecodeArguments(PerCFRowCol** pRowCol, int numRowCols, JsonRecord* rec) {
  if (rec == nullptr || pRowCol == nullptr) {
    TRACE(Client, Err,
          "ERROR: Caller needs to provide a rowcol to decode and non-null empty record.");
    return EINVAL;
  }
  if (rec->document() != nullptr) {
    TRACE(Client, Err, "ERROR: Caller should provide a record without a document set.");
    return EINVAL;
  }
  for (int i = 0; i < numRowCols; ++i) {
    const PerCFRowCol* rowCol = pRowCol[i];
    if (rowCol == nullptr) {
      TRACE(Client, Err, "ERROR: Caller needs to provide a valid rowcol elem @ %d to decode.", i);
      return EINVAL;
    }
    if (rowCol->cfRowCol.data() == nullptr || rowCol->cfRowCol.empty()) {
      TRACE(Client, Err,
            "ERROR: Caller needs to provide a valid rowcol (%p/%d) to decode @ idx %d.",
            static_cast<const void*>(rowCol->cfRowCol.data()),
            static_cast<int>(rowCol->cfRowCol.size()), i);
      return EINVAL;
    }
  }
  return 0;
}

}  // namespace

int JsonCoDec::encode(Arena* arena, Inode* inode, JsonRecord* rec, PerCFRowCol*** retCFRowCols,
                      int& retNumRowCol) {
  *retCFRowCols = nullptr;
  retNumRowCol = 0;
  if (rec == nullptr || rec->document() == nullptr) {
    TRACE(Client, Err, "ERROR: Caller needs to provide a valid json record to encode.");
    return EINVAL;
  }
  const FamilyMaps maps = TakeFamilyMaps(*inode);
  // An inode forgotten for a table met again under its path loses its schema with it: the handle
  // is stale, and its caller opens the table again.
  if ((maps.idToPath == nullptr || maps.sortedIds == nullptr) && !inode->valid()) return ESTALE;
  if (maps.idToPath == nullptr) {
    TRACE(Client, Err, "ERROR: Failed to get CF map, err %d", 0);
    return EINVAL;
  }
  if (maps.sortedIds == nullptr) {
    TRACE(Client, Err, "ERROR: Failed to get sorted CFid vector, err %d", 0);
    return EINVAL;
  }
  const size_t n = maps.numFamilies;
  if (n != maps.idToPath->paths.size() || n != maps.sortedIds->ids.size()) {
    TRACE(Client, Err, "ERROR: Family maps of %zu, %zu and %zu families disagree", n,
          maps.idToPath->paths.size(), maps.sortedIds->ids.size());
    return EINVAL;
  }

  PerCFRowCol** out = ArenaArray<PerCFRowCol*>(arena, n);
  PerCFRowCol* records = ArenaArray<PerCFRowCol>(arena, n);
  for (size_t i = 0; i < n; ++i) out[i] = new (&records[i]) PerCFRowCol();

  FamilyPaths paths(static_cast<uint32_t>(2 * n + 1), IntHash, eqint, arena);
  for (const auto& [id, path] : maps.idToPath->paths) {
    paths.Insert(static_cast<int>(id), path.c_str());
  }
  std::span<const uint32_t> types;
  if (maps.sortedIds->compressionTypes) types = *maps.sortedIds->compressionTypes;
  const auto split =
      getPerFamilySerBuffers(arena, rec->document(), paths, maps.sortedIds->ids, types);
  if (!split) {
    TRACE(Client, Err, "ERROR: Failed to split the document into its families");
    return EINVAL;
  }

  int filled = 0;
  for (size_t i = 0; i < n && i < split->size(); ++i) {
    const SerFamInfo& family = (*split)[i];
    if (family.serBuf.empty()) continue;
    PerCFRowCol& record = *out[filled++];
    record.cfid = static_cast<int>(family.famId);
    record.cfRowCol = family.serBuf;
    if (family.clientCompressionType != CompressionType::OFF) {
      record.cfRowCol =
          Document::CompressSerializedDoc(record.cfRowCol, family.clientCompressionType, arena);
    }
  }
  *retCFRowCols = out;
  retNumRowCol = filled;
  return 0;
}

int JsonCoDec::decode(Arena* arena, Inode* inode, PerCFRowCol** pRowCol, int numRowCols,
                      JsonRecord* retJsonRec) {
  if (int err = CheckDecodeArguments(pRowCol, numRowCols, retJsonRec)) return err;
  std::shared_ptr<const IdToJsonPath> idToPath;
  if (int err = inode->GetIdtoJsonPathMap(&idToPath); err != 0 || idToPath == nullptr) {
    TRACE(Client, Err, "ERROR: Failed to get CF map, err %d", 0);
    return EINVAL;
  }

  // The default family is parsed first, into the empty root, wherever it lies. The others are then
  // placed into it outermost first: a family placed at its path replaces what lies there, which may
  // be a nested family placed before it.
  Document* root = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  struct Nested {
    size_t depth;  // Of the family's path.
    int entry;
    StringRef path;
  };
  std::vector<Nested> nested;
  for (int i = 0; i < numRowCols; ++i) {
    const PerCFRowCol& rowCol = *pRowCol[i];
    const auto found = idToPath->paths.find(static_cast<uint32_t>(rowCol.cfid));
    if (found == idToPath->paths.end()) {
      TRACE(Client, Err, "cf %d has unknown family id=%d", i, rowCol.cfid);
      return EINVAL;
    }
    const StringRef path = found->second;
    if (!isDefaultPath(path)) {
      nested.push_back({PathDepth(path), i, path});
      continue;
    }
    if (int err = ParseInto(root, rowCol.cfRowCol)) {
      TRACE(Client, Err, "cf %d doc parse failed for id=%d with %d.", i, rowCol.cfid, err);
      return err;
    }
  }
  StableSort(nested, [](const Nested& a, const Nested& b) { return a.depth < b.depth; });
  for (const Nested& family : nested) {
    if (int err = PlaceFamily(arena, root, family.entry, pRowCol, numRowCols, family.path)) {
      return err;
    }
  }
  retJsonRec->SetDocument(root);
  return 0;
}

// ---- The family delete document ----

namespace {

// Copies the encoder's bytes into a buffer, never past its end.
struct BoundedCopy {
  char* buffer = nullptr;
  size_t size = 0;
  size_t offset = 0;
  bool overflowed = false;
};

void CopyBounded(void* arg, const char* bytes, size_t len) {
  auto* out = static_cast<BoundedCopy*>(arg);
  const size_t room = out->size - out->offset;
  if (len > room) out->overflowed = true;
  const size_t n = len < room ? len : room;
  if (n > 0) memcpy(out->buffer + out->offset, bytes, n);
  out->offset += n;
}

// Lives as long as the process, as does the document in it.
Arena& JsonArena() {
  static Arena* const arena = new Arena();
  return *arena;
}

void BuildJsonCFDeleteBuf() {
  Arena& arena = JsonArena();
  Document* document = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  TimeDescriptor& times = document->mutableTimeDescriptor();
  times.SetUpdateTime(kRowTimeMarker);
  times.SetDeleteTime(kRowTimeMarker);
  document->SortChildren();

  BoundedCopy out;
  RowColEncoder encoder;
  encoder.Init(CopyBounded, &out, /*baseTS=*/0, /*compressTime=*/false, /*isJson=*/true,
               /*storeFullTs=*/false, &arena);
  encoder.SetJsonDoc(document);
  const uint32_t size = encoder.JsonDocGetSerializedSize();
  out.buffer = arena.Allocate(size);
  out.size = size;
  const int err = encoder.SerializeJsonDoc();
  if (err != 0 || out.overflowed) TRACE(Client, Err, "Serialize failed for family delete\n");
  jsondeleteCFBuf = out.buffer;
  jsondeleteCFBufSize = size;
}

}  // namespace

void initJsonCFDeleteBuf() {
  static std::once_flag once;
  std::call_once(once, BuildJsonCFDeleteBuf);
}

}  // namespace vesk::fs
