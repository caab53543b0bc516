// The objects of the file system. All of this is guarded by the cluster's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/fid.h"
#include "common.pb.h"
#include "standin/cluster/block_file.h"

namespace vesk::fs::standin {

struct Container;
struct Node;

// The bytes of a file that its own fid holds when it is cut into chunks.
inline constexpr uint64_t kPrimarySize = 65536;

// The extended attribute with an object's access-control expressions, which are not evaluated.
inline constexpr char kAceName[] = "ace";

inline void SetFid(const Fid& fid, FidMsg* message) {
  message->set_cid(fid.cid);
  message->set_cinum(fid.cinum);
  message->set_uniq(fid.uniq);
}

void SetTime(uint64_t micros, FileTimeMsg* time);

// Names in the order of their making. A cookie stays good while entries come and go.
class Directory {
 public:
  static constexpr uint64_t kCookieOfDot = 1;
  static constexpr uint64_t kCookieOfDotDot = 2;

  struct Entry {
    std::string name;
    Node* node;
  };

  Node* Find(std::string_view name) const;
  void Add(std::string_view name, Node* node);
  void Erase(std::string_view name);

  const std::map<uint64_t, Entry>& byCookie() const { return byCookie_; }
  bool empty() const { return byCookie_.empty(); }

 private:
  std::map<uint64_t, Entry> byCookie_;
  std::unordered_map<std::string_view, std::map<uint64_t, Entry>::iterator> byName_;
  uint64_t lastCookie_ = kCookieOfDotDot;
};

// The key of a key-value store: a number, or else bytes.
using StoreKey = std::pair<uint64_t, std::string>;

// A file, chunk, directory, link, device or store. Its container owns it.
struct Node {
  struct Name {
    Node* directory;
    std::string name;
  };

  FileType type() const { return attr.type(); }
  bool Is(FileType wanted) const { return type() == wanted; }
  // Stamps the change time, or that and the modification time, with the present.
  void Changed();
  void Modified();
  void XAttrsChanged();

  Fid fid;
  Container* container = nullptr;
  AttrMsg attr;
  std::vector<Name> names;  // None for a volume's root, a chunk or a dangling file.
  std::map<std::string, std::string> xattrs;
  uint64_t expiresAtSeconds = 0;  // Of a dangling file.

  std::unique_ptr<Directory> entries;    // Of a directory.
  std::string target;                    // Of a symbolic link.
  std::map<StoreKey, std::string> keys;  // Of a store.
  std::map<uint64_t, Node*> chunks;      // Of a file, by index.
  Node* file = nullptr;                  // Of a chunk, as is the next.
  uint64_t chunkIndex = 0;
  std::shared_ptr<BlockFile> data;  // Of a file or chunk; shared with the calls that move it.
  bool offloaded = false;
};

// On whose behalf a call is made.
struct Caller {
  static constexpr uint32_t kRead = 4;
  static constexpr uint32_t kWrite = 2;
  static constexpr uint32_t kExecute = 1;

  bool IsRoot() const { return uid == 0; }
  bool Owns(const Node& node) const { return IsRoot() || uid == node.attr.uid(); }
  bool IsIn(uint32_t gid) const;
  uint32_t RightsOn(const Node& node) const;
  // Fails with EACCES. The owner passes anyway unless `checkOwner`.
  void Needs(uint32_t rights, const Node& node, bool checkOwner = true) const;

  uint32_t uid = 0;
  std::vector<uint32_t> gids = {};
};

}  // namespace vesk::fs::standin
