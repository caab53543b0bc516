/*
 * Sets up a table inode's state on first use and takes it down again; destruction runs the same
 * reset that can be asked for at any time.
 */
#include "table/table_state.h"

#include "client/file_locks.h"
#include "dbserver_schema.pb.h"
#include "table/tablet_cache.h"

namespace vesk::fs {

SchemaCache::SchemaCache() = default;
SchemaCache::~SchemaCache() = default;

void SchemaCache::Clear() {
  schemaLoaded = false;
  serializedSchema.clear();
  nameToFamily.clear();
  idToFamily.clear();
  families.clear();
  idToJsonPath.reset();
  jsonPathToId.reset();
  sortedIds.reset();
}

TableState::TableState(Inode& inode)
    : inode(inode), primaryFid(inode.primaryFid()), lock(GetTableLock(primaryFid)), puts(inode) {}

TableState::~TableState() { ResetTable(); }

void TableState::ResetTable() {
  // ClearTablets takes the table's lock itself, so it must finish before the lock is taken here.
  ClearTablets(*this);
  MutexLock locked(lock);
  schema.Clear();
  schemaVersion = 0;
}

int TableState::FlushPuts(TulmClient& client) { return inode.FlushPutBuffers(client); }

TableState& TableOf(Inode& inode) { return inode.table<TableState>(); }

}  // namespace vesk::fs
