/*
 * Keeps an ordered map from its own copies of the keys to pointers that it never frees. The three
 * lookups end in Report, and both ways of inserting go through FindOrAdd.
 */
#include "base/rb_tree.h"

namespace vesk::fs {

RBTree::RBTree(Arena* arena) : arena_(arena), map_(Map::allocator_type(arena)) {}

RBTree::~RBTree() {
  if (arena_) return;
  // The map holds only views, so destroying it would not free the key bytes.
  for (const auto& [key, value] : map_) FreeKey(key);
  map_.~Map();
}

// `key` is a by-value copy here, so what Report writes to it does not reach the caller, unlike in
// NGet and PGet.
void* RBTree::Get(StringRef key) const { return Report(map_.find(key), key); }

void* RBTree::NGet(StringRef& key) const { return Report(map_.lower_bound(key), key); }

// With keys 10, 20 and 30, asking for 25 finds 30 as the first greater key and steps back to 20.
void* RBTree::PGet(StringRef& key) const {
  return Report(Before(map_, map_.upper_bound(key)), key);
}

StringRef RBTree::Min() const { return map_.empty() ? StringRef() : map_.begin()->first; }

void** RBTree::GetOrInsert(StringRef key) { return &FindOrAdd(key, nullptr)->second; }

void RBTree::Put(StringRef key, void* value) { FindOrAdd(key, value); }

void RBTree::Remove(StringRef key) {
  const auto entry = map_.extract(key);
  // With an arena the key's bytes are not given back, and memUsage stays as it was.
  if (!entry || arena_) return;
  memUsage -= entry.key().size() + Nodesize;
  FreeKey(entry.key());
}

void* RBTree::Report(Map::const_iterator entry, StringRef& key) const {
  if (entry == map_.end()) return nullptr;
  key = entry->first;
  return entry->second;
}

RBTree::Map::iterator RBTree::FindOrAdd(StringRef key, void* value) {
  // One search serves both as the lookup and as the hint for inserting.
  const auto next = map_.lower_bound(key);
  if (next != map_.end() && next->first == key) return next;
  memUsage += key.size() + Nodesize;
  return map_.emplace_hint(next, CopyKey(key), value);
}

StringRef RBTree::CopyKey(StringRef key) const {
  if (key.empty()) return {};
  char* copy = ArenaAllocator<char>(arena_).allocate(key.size() + 1);
  copy[key.copy(copy, key.size())] = '\0';
  return {copy, key.size()};
}

void RBTree::FreeKey(StringRef key) const {
  if (key.empty()) return;
  ArenaAllocator<char>(arena_).deallocate(const_cast<char*>(key.data()), key.size() + 1);
}

}  // namespace vesk::fs
