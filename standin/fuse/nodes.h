#pragma once

#include <fuse_lowlevel.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "vesk_fuse.h"

namespace vesk::fs::standin {

struct Node {
  fuse_fid fid;
  // Of a ".dfs_attributes" file: the directory that it describes.
  std::optional<fuse_fid> describes = {};
  // The file has lost its last name. While it is open the library keeps a hidden one, which
  // those who hold it must not count.
  bool unlinked = false;
};

// The objects that the kernel knows, by the numbers under which it knows them. Thread-safe.
class Nodes {
 public:
  explicit Nodes(const fuse_fid& root) { Remember({root}); }

  // Counts one lookup of the object, and returns its number.
  fuse_ino_t Remember(const Node& node);
  // The object is dropped once all its lookups have been taken back.
  void Forget(fuse_ino_t number, uint64_t lookups);

  Node Get(fuse_ino_t number);
  // Nothing happens for an object that the kernel does not know.
  void MarkUnlinked(const fuse_fid& fid);

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  struct Known {
    Node node;
    uint64_t lookups = 0;
  };

  static Key KeyOf(const fuse_fid& fid) { return {fid.cid, fid.cinum, fid.uniq}; }

  std::mutex mutex_;
  std::map<Key, fuse_ino_t> numbers_;
  std::unordered_map<fuse_ino_t, Known> known_;
  fuse_ino_t nextNumber_ = FUSE_ROOT_ID;
};

}  // namespace vesk::fs::standin
