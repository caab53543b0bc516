// What a table inode keeps of its table: the cached tablets and the cached schema.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "client/fid.h"
#include "client/inode.h"
#include "table/put_buffer.h"
#include "table/range_map.h"

namespace vesk::fs {

class ColumnFamilyScanResponse;
class SchemaFamily;
class TabletEntry;

// The snapshots of a JSON table's schema. A reader keeps one as long as it likes; a refresh or a
// reset makes new ones and never changes these.
struct IdToJsonPath {
  std::unordered_map<uint32_t, std::string> paths;  // Family id to its field path.
};
struct JsonPathToId {
  std::unordered_map<std::string, uint32_t> ids;
};
struct SortedFamilyIds {
  std::vector<uint32_t> ids;  // Ascending.
  // Each family's FileCompressionType, in the order of `ids`; only for a table that compresses on
  // the client.
  std::optional<std::vector<uint32_t>> compressionTypes;
};

// The schema as the server listed it last. Every member is under the table's lock.
struct SchemaCache {
  SchemaCache();
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;
  ~SchemaCache();

  // Back to nothing loaded. Snapshots that readers hold stay as they are.
  void Clear();

  bool schemaLoaded = false;
  std::string serializedSchema;                         // The listing, serialized again.
  std::vector<std::unique_ptr<SchemaFamily>> families;  // In the order of the listing.
  std::unordered_map<std::string, const SchemaFamily*> nameToFamily;
  std::unordered_map<uint32_t, const SchemaFamily*> idToFamily;
  // JSON tables only.
  std::shared_ptr<const IdToJsonPath> idToJsonPath;
  std::shared_ptr<const JsonPathToId> jsonPathToId;
  std::shared_ptr<const SortedFamilyIds> sortedIds;
};

// The table state of one inode, made by TableOf.
//
// Thread-safe. `lock` is the table's lock (GetTableLock of its fid), shared with other tables; it
// comes after `itabMtx_` and before the tablet cache's mutex, and is never held across a remote
// call or while an InodeRef is copied or dropped.
class TableState final : public InodeTable {
 public:
  explicit TableState(Inode& inode);
  TableState(const TableState&) = delete;
  TableState& operator=(const TableState&) = delete;
  // The reset: the cached tablets leave the process-wide list before the inode goes.
  ~TableState();

  void ResetTable() override;
  // Inode::FlushPutBuffers.
  int FlushPuts(TulmClient& client) override;

  Inode& inode;
  const Fid primaryFid;
  Mutex& lock;

  // ---- Tablet cache (tablet_cache.cc) ----

  RangeMap<TabletEntry*> tabletmap GUARDED_BY(lock);
  // 0, or the error of a background flush that nobody has been told of.
  std::atomic<int> periodicFlushError = 0;

  // ---- Schema cache (schema_cache.cc) ----

  SchemaCache schema GUARDED_BY(lock);
  // Of the loaded schema; read without the lock for the quick test of a refresh.
  std::atomic<uint64_t> schemaVersion = 0;

  // ---- Put buffers (put_buffer.h): under the table's flush-wait lock, not `lock` ----

  TablePutBuffers puts;
};

// The inode's table state, made on first use.
TableState& TableOf(Inode& inode);

}  // namespace vesk::fs
