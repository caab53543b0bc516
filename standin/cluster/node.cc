/*
 * Keeps a directory's two indexes in step, stamps times on nodes and works out callers' rights.
 * The map by cookie owns the entries, and the index by name points into it, so both must change
 * together. `Caller::Needs` turns the bits from `RightsOn` into a pass or EACCES.
 */
#include "standin/cluster/node.h"

#include <algorithm>

#include "base/clock.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {

void SetTime(uint64_t micros, FileTimeMsg* time) {
  time->set_sec(micros / 1'000'000);
  // Counts in units of 100 microseconds: 1'234'567 gives 1 second and 2345.
  time->set_husec(micros % 1'000'000 / 100);
}

Node* Directory::Find(std::string_view name) const {
  const auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : found->second->second.node;
}

void Directory::Add(std::string_view name, Node* node) {
  const auto entry =
      byCookie_.emplace_hint(byCookie_.end(), ++lastCookie_, Entry{std::string(name), node});
  byName_.emplace(entry->second.name, entry);
}

// The index by name lets go first, because its key is a view of the string inside the entry.
void Directory::Erase(std::string_view name) { byCookie_.erase(byName_.extract(name).mapped()); }

void Node::Changed() { SetTime(WallMicros(), attr.mutable_ctime()); }

void Node::Modified() {
  Changed();
  *attr.mutable_mtime() = attr.ctime();
}

void Node::XAttrsChanged() {
  attr.set_hasace(xattrs.contains(kAceName));
  Changed();
}

bool Caller::IsIn(uint32_t gid) const { return std::ranges::find(gids, gid) != gids.end(); }

uint32_t Caller::RightsOn(const Node& node) const {
  const uint32_t mode = node.attr.mode();
  if (IsRoot()) return kRead | kWrite | (node.Is(FTDirectory) || (mode & 0111) ? kExecute : 0);
  // The first class that fits decides alone: with mode 0070 the owner gets nothing, even as a
  // member of the group.
  const int shift = uid == node.attr.uid() ? 6 : IsIn(node.attr.gid()) ? 3 : 0;
  return mode >> shift & (kRead | kWrite | kExecute);
}

void Caller::Needs(uint32_t rights, const Node& node, bool checkOwner) const {
  if (!checkOwner && Owns(node)) return;
  FailIf((RightsOn(node) & rights) != rights, EACCES);
}

}  // namespace vesk::fs::standin
