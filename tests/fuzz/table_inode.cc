/*
 * Supplies table inodes whose schema is filled in locally. TableReply takes the table kind and the
 * reply's parts from an input; TableInode turns the kind into an inode, made on first use and kept
 * for the whole process. For JSON and stream tables, a call with families replaces those set
 * before, so inputs share the inode but not its schema.
 */
#include "fuzz/table_inode.h"

#include <algorithm>
#include <memory>

#include "base/byte_reader.h"
#include "base/clock.h"
#include "client/file_attr.h"
#include "client/inode_table.h"
#include "dbserver_schema.pb.h"
#include "fuzz/scripted_server.h"
#include "table/table_state.h"

namespace vesk::fs::test {

TableReply::TableReply(Parts& parts) {
  ByteReader head(parts.Next());
  flags = head.ReadByte();
  // Mask values above kStreamTable are clamped to it, which keeps the kind usable as an index in
  // TableInode.
  kind = static_cast<TableKind>(std::min<int>(flags & kTableKindMask, kStreamTable));
  message = parts.Next();
  data = parts.Next();
}

namespace {

// The schema cache as a listing of these families would fill it. A listing names each id and each
// path once: later repeats are left out.
void SetFamilies(Inode& inode, std::span<const FamilyPath> families) {
  auto idToPath = std::make_shared<IdToJsonPath>();
  auto pathToId = std::make_shared<JsonPathToId>();
  auto sorted = std::make_shared<SortedFamilyIds>();
  std::vector<std::unique_ptr<SchemaFamily>> listed;
  for (const FamilyPath& family : families) {
    // A repeat of either one drops the family: after {1, "a"}, both {1, "b"} and {2, "a"} are
    // skipped.
    if (idToPath->paths.contains(family.id) || pathToId->ids.contains(family.path)) continue;
    idToPath->paths.emplace(family.id, family.path);
    pathToId->ids.emplace(family.path, family.id);
    sorted->ids.push_back(family.id);
    // Allocated singly, so the raw pointers put in the maps below survive growth and the swap.
    SchemaFamily& schema = *listed.emplace_back(std::make_unique<SchemaFamily>());
    schema.set_id(static_cast<int32_t>(family.id));
    schema.set_name("f" + std::to_string(family.id));
  }
  std::sort(sorted->ids.begin(), sorted->ids.end());
  TableState& state = TableOf(inode);
  MutexLock lock(state.lock);
  // The maps point into the old families, so they are emptied before those go. The swap moves the
  // old ones into listed, which frees them on return, after the lock is released.
  state.schema.nameToFamily.clear();
  state.schema.idToFamily.clear();
  for (const auto& family : listed) {
    state.schema.nameToFamily.emplace(family->name(), family.get());
    state.schema.idToFamily.emplace(static_cast<uint32_t>(family->id()), family.get());
  }
  state.schema.families.swap(listed);
  state.schema.idToJsonPath = std::move(idToPath);
  state.schema.jsonPathToId = std::move(pathToId);
  state.schema.sortedIds = std::move(sorted);
  state.schema.schemaLoaded = true;
  state.schemaVersion = 1;
}

InodeRef MakeTable(TableKind kind) {
  TulmClntFileAttr attr;
  attr.fileType = FTKvstore;
  attr.filesubType = FSTKvTable;
  const Fid fid = {ScriptedServer::kRoot.cid, 100u + kind, 1};
  InodeRef inode =
      ScriptedServer::client().itab().GetInodeWithRef(fid, attr, MonotonicClock::now());
  TableAttr table;
  table.set_json(kind != kBinaryTable);
  table.set_istovrintable(kind == kStreamTable);
  inode->setTableAttr(table);
  return inode;
}

}  // namespace

Inode& TableInode(TableKind kind, std::span<const FamilyPath> families) {
  static InodeRef inodes[3];
  InodeRef& inode = inodes[kind];
  if (!inode) inode = MakeTable(kind);
  // An empty list leaves the earlier schema in place, and a binary table ignores its families.
  if (kind != kBinaryTable && !families.empty()) SetFamilies(*inode, families);
  return *inode;
}

}  // namespace vesk::fs::test
