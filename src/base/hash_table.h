#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/arena_allocator.h"
#include "base/check.h"

namespace vesk::fs {

inline uint64_t IntHash(int key) { return static_cast<uint64_t>(key); }
inline bool eqint(int a, int b) { return a == b; }

// A chained hash table that never grows. Keys and values are pointers, integers or views, and the
// table owns nothing they point to. Equal keys stack up: the newest hides the others.
//
// Guarded by its owner's lock. With an arena, all its memory is the arena's.
template <typename K, typename T, typename F = uint64_t (*)(K), typename C = bool (*)(K, K)>
class HashTable {
  static_assert(std::is_trivially_destructible_v<K> && std::is_trivially_destructible_v<T>);

  struct Entry {
    K key_;
    Entry* next_;
    T value_;
  };

 public:
  // Visits the buckets in order, and in each the newest entry first. The entry that it stands on
  // may be removed.
  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(const HashTable* table) : htable_(table) { Next(); }
    void Init(const HashTable* table) { *this = Iterator(table); }

    bool IsValid() const { return cur_ != nullptr; }
    K Key() const { return cur_->key_; }
    T Value() const { return cur_->value_; }

    void Next() {
      cur_ = next_;
      while (!cur_ && nextBucket_ < htable_->numBuckets_) cur_ = htable_->table_[nextBucket_++];
      next_ = cur_ ? cur_->next_ : nullptr;
    }

   private:
    const HashTable* htable_ = nullptr;
    uint32_t nextBucket_ = 0;
    Entry* cur_ = nullptr;
    Entry* next_ = nullptr;
  };

  HashTable(uint32_t numBuckets, F hash, C equals, Arena* arena = nullptr)
      : numBuckets_(numBuckets), Fptr_(hash), Cptr_(equals), arena_(arena) {
    VESK_CHECK(numBuckets > 0);
    table_ = ArenaAllocator<Entry*>(arena_).allocate(numBuckets_);
    std::fill_n(table_, numBuckets_, nullptr);
  }
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  ~HashTable() {
    if (arena_) return;  // It may be gone already.
    for (uint32_t bucket = 0; bucket < numBuckets_; ++bucket) {
      while (table_[bucket]) Unlink(&table_[bucket]);
    }
    ArenaAllocator<Entry*>(arena_).deallocate(table_, numBuckets_);
  }

  uint32_t numBuckets() const { return numBuckets_; }
  uint32_t size() const { return numElements_; }

  // The key's bucket.
  uint32_t Hash(K key) const { return static_cast<uint64_t>(Fptr_(key)) % numBuckets_; }

  void Insert(K key, T value) {
    Entry*& head = table_[Hash(key)];
    head = new (ArenaAllocator<Entry>(arena_).allocate(1)) Entry{key, head, value};
    ++numElements_;
  }

  // Null or zero when the key is absent.
  T Lookup(K key) const { return LookupWithHash(key, Hash(key)); }
  T LookupWithHash(K key, uint32_t bucket) const {
    const Entry* entry = *FindLink(key, bucket);
    return entry ? entry->value_ : T{};
  }

  // Removes the newest entry of the key, if there is one.
  void Remove(K key) {
    if (Entry** link = FindLink(key, Hash(key)); *link) Unlink(link);
  }

 private:
  // The link to the key's newest entry, or the null link at the end of the chain.
  Entry** FindLink(K key, uint32_t bucket) const {
    Entry** link = &table_[bucket];
    while (*link && !Cptr_((*link)->key_, key)) link = &(*link)->next_;
    return link;
  }

  void Unlink(Entry** link) {
    ArenaAllocator<Entry>(arena_).deallocate(std::exchange(*link, (*link)->next_), 1);
    --numElements_;
  }

  const uint32_t numBuckets_;
  uint32_t numElements_ = 0;
  Entry** table_;
  F Fptr_;
  C Cptr_;
  Arena* const arena_;
};

}  // namespace vesk::fs
