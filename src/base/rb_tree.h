#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/arena_allocator.h"
#include "base/gtree.h"

namespace vesk::fs {

// A GTree that is a red-black tree. With an arena, all its memory is the arena's.
class RBTree final : public GTree {
  using Map =
      std::map<StringRef, void*, std::less<>, ArenaAllocator<std::pair<const StringRef, void*>>>;

 public:
  // What an entry counts for in GetMemUsage, beside its key.
  static constexpr uint64_t Nodesize = 56;

  class RBTreeIterator final : public GTreeIterator {
   public:
    RBTreeIterator() = default;
    explicit RBTreeIterator(const RBTree* tree) : map_(&tree->map_), entry_(map_->end()) {}
    void TreeAssign(const RBTree* tree) { *this = RBTreeIterator(tree); }

    void Seek(StringRef key) override { entry_ = map_->find(key); }
    void NSeek(StringRef key) override { entry_ = map_->lower_bound(key); }
    void MinSeek() override { entry_ = map_->begin(); }
    void MaxSeek() override { entry_ = Before(*map_, map_->end()); }
    bool IsValid() const override { return map_ && entry_ != map_->end(); }
    const StringRef& Key() const override { return entry_->first; }
    void* Value() const override { return entry_->second; }
    void* Next() override { return MoveTo(std::next(entry_)); }
    void* Prev() override { return MoveTo(Before(*map_, entry_)); }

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

  void* Get(StringRef key) const override;
  void* NGet(StringRef& key) const override;
  void* PGet(StringRef& key) const override;
  StringRef Min() const override;
  void** GetOrInsert(StringRef key) override;
  void Put(StringRef key, void* value) override;
  void Remove(StringRef key) override;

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
