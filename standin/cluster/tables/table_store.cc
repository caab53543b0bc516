/*
 * Keeps tables and tablets in two maps by fid, and checks against the namespace whether a table's
 * file still exists. Requests enter by ReachTable or ReachTablet, which drop a table once its file
 * is gone. Tablets are made by NewTablet and leave their table by Retire or RemoveTable, but stay
 * in the fid map marked as removed, so that late requests get ESTALE. Split, MergeWithNext and
 * Move build on these steps and keep one tablet's end equal to the next one's start, which Next
 * and TabletOf rely on.
 */
#include "standin/cluster/tables/table_store.h"

#include <algorithm>

#include "dbserver_defaults.pb.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/store.h"

namespace vesk::fs::standin::tables {

Family NewFamily(std::string name) {
  Family family;
  SchemaFamily& settings = *family.mutable_schfamily();
  settings.set_name(std::move(name));
  settings.set_maxversions(1);
  settings.set_minversions(0);
  settings.set_ttl(0);
  settings.set_inmemory(false);
  settings.set_compression(FCT_LZ4);
  return family;
}

const Family* Schema::FindFamily(int32_t id) const {
  const auto found = families.find(id);
  return found == families.end() ? nullptr : &found->second;
}

const Family* Schema::FindFamily(std::string_view name) const {
  for (const auto& [id, family] : families) {
    if (family.schfamily().name() == name) return &family;
  }
  return nullptr;
}

Place TableStore::ReachTablet(Call& call, const FidMsg& fid, bool forUpdate) {
  Require(fid.cid() != 0, "a tablet");
  const Container& container = Reach(call, fid.cid(), forUpdate ? kUpdate : kRead);
  FailIf(container.withoutMaster, ESRCH);
  Tablet* tablet = FindTablet(FidOf(fid));
  // A removed tablet has a null table, so this check has to come before the table is looked at.
  FailIf(!tablet || tablet->removed, ESTALE);
  if (!IsAlive(*tablet->table)) {
    RemoveTable(tablet->table->fid);
    throw Failure(ESTALE);
  }
  return {*tablet->table, *tablet};
}

void TableStore::CheckKey(const Tablet& tablet, std::string_view key) {
  FailIf(!tablet.Holds(key), ERANGE);
}

bool TableStore::IsAlive(const Table& table) {
  const Container* container = store_.FindContainer(table.fid.cid);
  if (!container) return false;
  // The uniq is compared too, so a new file under the same cinum does not keep an old table alive.
  const auto node = container->nodes.find(table.fid.cinum);
  return node != container->nodes.end() && node->second->fid.uniq == table.fid.uniq;
}

Node& TableStore::NodeOf(const Table& table) {
  FidMsg fid;
  SetFid(table.fid, &fid);
  return store_.Get(fid);
}

std::string TableStore::NewUuid(const Fid& table) {
  ++lastUuid_;
  return std::string(reinterpret_cast<const char*>(&table), sizeof(table)) +
         std::string(reinterpret_cast<const char*>(&lastUuid_), sizeof(lastUuid_));
}

Table* TableStore::FindTable(const Fid& fid) {
  const auto found = tables_.find(fid);
  return found == tables_.end() ? nullptr : found->second.get();
}

Table& TableStore::ReachTable(const Fid& fid) {
  Table* table = FindTable(fid);
  FailIf(!table, ESTALE);
  if (!IsAlive(*table)) {
    RemoveTable(fid);
    throw Failure(ESTALE);
  }
  return *table;
}

Table& TableStore::AddTable(Node& node, const TableAttr& attr,
                            const std::vector<std::string>& splitKeys) {
  // The keys have to rise strictly and begin with a non-empty one, or tablets would be empty or
  // overlap. This is checked before the map gets a slot for the fid.
  for (size_t i = 1; i < splitKeys.size(); ++i) FailIf(splitKeys[i] <= splitKeys[i - 1], EINVAL);
  FailIf(!splitKeys.empty() && splitKeys.front().empty(), EINVAL);
  auto& table = tables_[node.fid];
  FailIf(table != nullptr, EEXIST);
  table = std::make_unique<Table>();
  table->fid = node.fid;
  table->cids = ChooseContainers(node);
  Schema& schema = table->schema;
  schema.attr = attr;
  schema.uuid = NewUuid(node.fid);
  if (attr.json()) {
    Family& family = schema.families[++schema.lastFamilyId] =
        NewFamily(DBInternalDefaults::default_instance().jsondefaultcfname());
    family.mutable_schfamily()->set_id(schema.lastFamilyId);
    family.set_jsonfamilypath("");
  }
  std::string start;
  // Split keys g and m make the tablets ["", g), [g, m) and [m, end), placed in the table's
  // containers in turn; with two containers the third tablet returns to the first. No split keys
  // make one tablet for everything.
  for (size_t i = 0; i <= splitKeys.size(); ++i) {
    std::string end = i < splitKeys.size() ? splitKeys[i] : std::string();
    NewTablet(*table, table->cids[i % table->cids.size()], start, end);
    start = std::move(end);
  }
  return *table;
}

void TableStore::EndFirstTabletAt(Table& table, std::string key) {
  FailIf(table.tablets.size() != 1 || key.empty(), EINVAL);
  table.tablets.begin()->second->end = std::move(key);
}

Tablet& TableStore::AddLastTablet(Table& table, std::string start, std::string end, uint32_t cid) {
  const Tablet& last = *table.tablets.rbegin()->second;
  // Refuses a table that already reaches its end, a gap or overlap after the last tablet, and an
  // empty range. After [g, m) the start has to be m, and the end empty or above m.
  FailIf(last.end.empty() || start != last.end || (!end.empty() && end <= start), EINVAL);
  return NewTablet(table, cid != 0 ? cid : NextContainer(table, last.fid.cid), std::move(start),
                   std::move(end));
}

uint32_t TableStore::NextContainer(const Table& table, uint32_t cid) {
  // Goes round: with containers 5 and 7, 5 leads to 7 and 7 to 5. A cid that is not in the list
  // leads to the first.
  const auto turn = std::ranges::find(table.cids, cid);
  return turn == table.cids.end() || turn + 1 == table.cids.end() ? table.cids.front()
                                                                  : *(turn + 1);
}

std::vector<uint32_t> TableStore::ChooseContainers(Node& node) {
  Volume& volume = *node.container->volume;
  std::vector<uint32_t> cids = {node.fid.cid};
  std::vector<int> masters = {node.container->servers.front()};
  const auto take = [&](const Container& container) {
    if (std::ranges::find(masters, container.servers.front()) != masters.end()) return;
    cids.push_back(container.cid);
    masters.push_back(container.servers.front());
  };
  for (const Container* container : volume.chunkContainers) take(*container);
  // One server needs just the file's own container. With more, containers are added until a second
  // master is among them.
  const size_t servers = store_.FileServerCount();
  while (cids.size() < std::min<size_t>(2, servers)) take(store_.AddContainer(volume));
  return cids;
}

void TableStore::RemoveTable(const Fid& fid) {
  const auto found = tables_.find(fid);
  if (found == tables_.end()) return;
  for (const auto& [start, tablet] : found->second->tablets) {
    // The tablets outlive the table in tablets_, so their pointers are cleared before it is
    // destroyed.
    tablet->table = nullptr;
    tablet->removed = true;
  }
  tables_.erase(found);
}

Tablet* TableStore::FindTablet(const Fid& fid) {
  const auto found = tablets_.find(fid);
  return found == tablets_.end() ? nullptr : found->second.get();
}

Tablet& TableStore::TabletOf(Table& table, std::string_view key) {
  // The tablet before the first start above the key is the only candidate. With starts "", g and
  // m, the key h finds m and steps back to g.
  auto after = table.tablets.upper_bound(std::string(key));
  FailIf(after == table.tablets.begin(), ENOENT);
  Tablet& tablet = *std::prev(after)->second;
  // Only a table whose tablets the client has not all made yet leaves keys uncovered.
  FailIf(!tablet.Holds(key), ENOENT);
  return tablet;
}

Tablet* TableStore::Next(const Tablet& tablet) {
  if (tablet.end.empty()) return nullptr;
  const auto found = tablet.table->tablets.find(tablet.end);
  return found == tablet.table->tablets.end() ? nullptr : found->second;
}

Tablet* TableStore::Previous(const Tablet& tablet) {
  const auto at = tablet.table->tablets.find(tablet.start);
  return at == tablet.table->tablets.begin() ? nullptr : std::prev(at)->second;
}

Tablet& TableStore::Split(Tablet& tablet, std::string_view key) {
  FailIf(!tablet.Holds(key) || key == tablet.start, EINVAL);
  Table& table = *tablet.table;
  // The new tablet takes the old end before that changes: splitting [a, m) at g makes [g, m) and
  // then cuts the old one to [a, g).
  Tablet& after =
      NewTablet(table, NextContainer(table, tablet.fid.cid), std::string(key), tablet.end);
  after.rows = tablet.rows.SplitAt(key);
  tablet.end = key;
  if (Tablet* next = Next(after)) next->prevCid = after.fid.cid;
  return after;
}

void TableStore::MergeWithNext(Tablet& tablet) {
  Tablet* next = Next(tablet);
  FailIf(!next, EINVAL);
  tablet.rows.Absorb(std::move(next->rows));
  tablet.end = next->end;
  Retire(*next);
  if (Tablet* following = Next(tablet)) following->prevCid = tablet.fid.cid;
}

Tablet& TableStore::Move(Tablet& tablet, uint32_t cid) {
  Table& table = *tablet.table;
  // Retired first, since both tablets have the same start key: the other way round, Retire would
  // erase the new one from the table. The table is looked up before, as Retire clears the pointer.
  Retire(tablet);
  Tablet& moved = NewTablet(table, cid, tablet.start, tablet.end);
  moved.rows = std::move(tablet.rows);
  return moved;
}

Tablet& TableStore::NewTablet(Table& table, uint32_t cid, std::string start, std::string end) {
  Container* container = store_.FindContainer(cid);
  FailIf(!container, ENODEV);
  Node& node = store_.NewNode(*container, FTKvstore, *container->volume->root);
  node.attr.set_subtype(FSTKvTablet);
  auto& tablet = tablets_[node.fid];
  tablet = std::make_unique<Tablet>();
  tablet->fid = node.fid;
  tablet->table = &table;
  tablet->start = std::move(start);
  tablet->end = std::move(end);
  // The new tablet is not in the map yet, so the entry before this position is its left neighbour.
  const auto before = table.tablets.lower_bound(tablet->start);
  if (before != table.tablets.begin()) tablet->prevCid = std::prev(before)->second->fid.cid;
  if (Tablet* next = Next(*tablet)) next->prevCid = cid;
  table.tablets[tablet->start] = tablet.get();
  return *tablet;
}

// Only unlinks: the object keeps its keys and rows, which Move still reads. The prevCid of the
// following tablet is left to the caller.
void TableStore::Retire(Tablet& tablet) {
  tablet.table->tablets.erase(tablet.start);
  tablet.table = nullptr;
  tablet.removed = true;
}

}  // namespace vesk::fs::standin::tables
