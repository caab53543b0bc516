#include "standin/cluster/tables/table_store.h"

#include <algorithm>

#include "standin/cluster/file_server.h"
#include "standin/cluster/store.h"

namespace vesk::fs::standin::tables {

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
  FailIf(!tablet || tablet->removed, ESTALE);
  return {*tablet->table, *tablet};
}

void TableStore::CheckKey(const Tablet& tablet, std::string_view key) {
  FailIf(!tablet.Holds(key), ERANGE);
}

Table* TableStore::FindTable(const Fid& fid) {
  const auto found = tables_.find(fid);
  return found == tables_.end() ? nullptr : found->second.get();
}

Table& TableStore::ReachTable(const Fid& fid) {
  Table* table = FindTable(fid);
  FailIf(!table, ESTALE);
  return *table;
}

Table& TableStore::AddTable(Node& node, std::vector<uint32_t> cids,
                            const std::vector<std::string>& splitKeys) {
  Require(!cids.empty(), "a container for the tablets");
  auto& table = tables_[node.fid];
  FailIf(table != nullptr, EEXIST);
  table = std::make_unique<Table>();
  table->fid = node.fid;
  table->cids = std::move(cids);
  std::string start;
  for (size_t i = 0; i <= splitKeys.size(); ++i) {
    std::string end = i < splitKeys.size() ? splitKeys[i] : std::string();
    NewTablet(*table, table->cids[i % table->cids.size()], start, end);
    start = std::move(end);
  }
  return *table;
}

void TableStore::RemoveTable(const Fid& fid) {
  const auto found = tables_.find(fid);
  if (found == tables_.end()) return;
  for (const auto& [start, tablet] : found->second->tablets) {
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
  auto after = table.tablets.upper_bound(std::string(key));
  FailIf(after == table.tablets.begin(), ERANGE);
  Tablet& tablet = *std::prev(after)->second;
  CheckKey(tablet, key);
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
  const auto turn = std::ranges::find(table.cids, tablet.fid.cid);
  const uint32_t cid =
      turn == table.cids.end() || turn + 1 == table.cids.end() ? table.cids.front() : *(turn + 1);
  Tablet& after = NewTablet(table, cid, std::string(key), tablet.end);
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
  const auto before = table.tablets.lower_bound(tablet->start);
  if (before != table.tablets.begin()) tablet->prevCid = std::prev(before)->second->fid.cid;
  if (Tablet* next = Next(*tablet)) next->prevCid = cid;
  table.tablets[tablet->start] = tablet.get();
  return *tablet;
}

void TableStore::Retire(Tablet& tablet) {
  tablet.table->tablets.erase(tablet.start);
  tablet.table = nullptr;
  tablet.removed = true;
}

}  // namespace vesk::fs::standin::tables
