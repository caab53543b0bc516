#pragma once

#include "base/string_ref.h"

namespace vesk::fs {

// An ordered map from byte strings to pointers. It keeps its own NUL-terminated copy of each key,
// which is what every key that it hands out refers to, and never owns the values. A null value
// looks like an absent key to the lookups.
//
// Guarded by its owner's lock.
class GTree {
 public:
  // Invalid until a seek finds something. Removing the entry that it stands on leaves it dangling.
  class GTreeIterator {
   public:
    // To this very key.
    virtual void Seek(StringRef key) = 0;
    void Begin(StringRef key) { Seek(key); }
    // To the first key at or after this one.
    virtual void NSeek(StringRef key) = 0;
    virtual void MinSeek() = 0;
    virtual void MaxSeek() = 0;

    virtual bool IsValid() const = 0;

    // These need a valid iterator. The steps return the new value, or null off either end.
    virtual const StringRef& Key() const = 0;
    virtual void* Value() const = 0;
    virtual void* Next() = 0;
    virtual void* Prev() = 0;

   protected:
    ~GTreeIterator() = default;
  };

  virtual void* Get(StringRef key) const = 0;

  // The value of the nearest key at or after (N), or at or before (P), `key`, which becomes that
  // key. Null, with `key` unchanged, when there is none.
  virtual void* NGet(StringRef& key) const = 0;
  virtual void* PGet(StringRef& key) const = 0;

  // The smallest key; a null reference when the tree is empty.
  virtual StringRef Min() const = 0;

  // Where the key's value is kept; a new entry holds null.
  virtual void** GetOrInsert(StringRef key) = 0;

  // A key that is present keeps its old value.
  virtual void Put(StringRef key, void* value) = 0;

  // An absent key changes nothing.
  virtual void Remove(StringRef key) = 0;

 protected:
  ~GTree() = default;
};

}  // namespace vesk::fs
