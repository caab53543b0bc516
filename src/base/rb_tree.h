#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/arena_allocator.h"
#include "base/string_ref.h"

namespace vesk::fs {

// An ordered map from byte strings to pointers. It keeps its own NUL-terminated copy of each key,
// which is what every key that it hands out refers to, and never owns the values. A null value
// looks like an absent key to the lookups.
//
// Guarded by its owner's lock. With an arena, all its memory is the arena's.
class RBTree {
  using Map =
      std::map<StringRef, void*, std::less<>, ArenaAllocator<std::pair<const StringRef, void*>>>;

 public:
  // What an entry counts for in GetMemUsage, beside its key.
  static constexpr uint64_t Nodesize = 56;

  // Invalid until a seek finds something. Removing the entry that it stands on leaves it dangling.
  class RBTreeIterator {
   public:
    RBTreeIterator() = default;
    explicit RBTreeIterator(const RBTree* tree) : map_(&tree->map_), entry_(map_->end()) {}
    void TreeAssign(const RBTree* tree) { *this = RBTreeIterator(tree); }

    // To this very key.
    void Seek(StringRef key) { entry_ = map_->find(key); }
    void Begin(StringRef key) { Seek(key); }
    // To the first key at or after this one.
    void NSeek(StringRef key) { entry_ = map_->lower_bound(key); }
    void MinSeek() { entry_ = map_->begin(); }
    void MaxSeek() { entry_ = Before(*map_, map_->end()); }

    bool IsValid() const { return map_ && entry_ != map_->end(); }

    // These need a valid iterator. The steps return the new value, or null off either end.
    const StringRef& Key() const { return entry_->first; }
    void* Value() const { return entry_->second; }
    void* Next() { return MoveTo(std::next(entry_)); }
    void* Prev() { return MoveTo(Before(*map_, entry_)); }

   private:
    void* MoveTo(Map::const_iterator entry) {
      entry_ = entry;
      return IsValid() ? Value() : nullptr;
    }

    const Map* map_ = nullptr;
    Map::const_iterator entry_;
  };

  explicit RBTree(Arena* arena = nullptr);
  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;
  ~RBTree();

  void* Get(StringRef key) const;

  // The value of the nearest key at or after (N), or at or before (P), `key`, which becomes that
  // key. Null, with `key` unchanged, when there is none.
  void* NGet(StringRef& key) const;
  void* PGet(StringRef& key) const;

  // The smallest key; a null reference when the tree is empty.
  StringRef Min() const;

  // Where the key's value is kept; a new entry holds null.
  void** GetOrInsert(StringRef key);

  // A key that is present keeps its old value.
  void Put(StringRef key, void* value);

  void Remove(StringRef key);

  uint64_t GetMemUsage() const { return memUsage; }

 private:
  // The entry before `entry`, or the end when there is none.
  static Map::const_iterator Before(const Map& map, Map::const_iterator entry) {
    return entry == map.begin() ? map.end() : std::prev(entry);
  }

  void* Report(Map::const_iterator entry, StringRef& key) const;
  Map::iterator FindOrAdd(StringRef key, void* value);
  StringRef CopyKey(StringRef key) const;
  void FreeKey(StringRef key) const;

  uint64_t memUsage = 0;
  Arena* const arena_;
  // In a union so that it is not walked at destruction when its nodes went with the arena.
  union {
    Map map_;
  };
};

}  // namespace vesk::fs
