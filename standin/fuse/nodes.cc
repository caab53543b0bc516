/*
 * Keeps two maps in step under one lock, from fid to number and from number to node and lookup
 * count, so that an object keeps its number until its lookups are taken back.
 */
#include "standin/fuse/nodes.h"

namespace vesk::fs::standin {

fuse_ino_t Nodes::Remember(const Node& node) {
  std::lock_guard lock(mutex_);
  const auto [entry, isNew] = numbers_.try_emplace(KeyOf(node.fid), nextNumber_);
  // The constructor's call comes first and so gives the root FUSE_ROOT_ID.
  if (isNew) known_.emplace(nextNumber_++, Known{node});
  ++known_.at(entry->second).lookups;
  return entry->second;
}

void Nodes::Forget(fuse_ino_t number, uint64_t lookups) {
  std::lock_guard lock(mutex_);
  Known& known = known_.at(number);
  known.lookups -= lookups;
  if (known.lookups > 0 || number == FUSE_ROOT_ID) return;
  numbers_.erase(KeyOf(known.node.fid));
  known_.erase(number);
}

Node Nodes::Get(fuse_ino_t number) {
  std::lock_guard lock(mutex_);
  return known_.at(number).node;
}

void Nodes::MarkUnlinked(const fuse_fid& fid) {
  std::lock_guard lock(mutex_);
  if (const auto entry = numbers_.find(KeyOf(fid)); entry != numbers_.end()) {
    known_.at(entry->second).node.unlinked = true;
  }
}

}  // namespace vesk::fs::standin
