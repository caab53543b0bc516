// What the files and directories of one thread have to be. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs::soak {

// A file's bytes: those that a flush or close has acknowledged, and the writes since.
class Contents {
 public:
  // As long as no write fails, these are what every read sees.
  const std::string& bytes() const { return bytes_; }
  std::string_view Range(size_t offset, size_t length) const;
  size_t acknowledgedSize() const { return acknowledged_.size(); }

  void Write(size_t offset, std::string_view bytes);
  void Acknowledge() { Reset(std::string(bytes_)); }
  void Reset(std::string bytes);

  // Whether reading a range may give `seen` once writes have failed. Any part of a write that has
  // not been acknowledged may be missing then, and nothing else.
  bool AllowsAfterFailure(size_t offset, size_t length, std::string_view seen) const;

 private:
  struct PendingWrite {
    size_t offset;
    std::string bytes;
  };

  bool MayHold(size_t offset, char byte) const;

  std::string bytes_;
  std::string acknowledged_;
  std::vector<PendingWrite> pending_;
};

struct Node {
  bool isDirectory = false;
  std::optional<int> mode = {};  // Once it has been set.
  Contents contents = {};
  // How many damaged writes lay in the past when the file last had no stream.
  uint64_t damagedWritesBefore = 0;
};

using NodePtr = std::shared_ptr<Node>;  // Shared by hard links and streams.

std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);

// The changes return what the C interface is to give: 0 or an errno value.
class Tree {
 public:
  explicit Tree(std::string root);

  const std::string& root() const { return root_; }
  // By absolute path, the root included.
  const std::map<std::string, NodePtr>& nodes() const { return nodes_; }
  NodePtr Find(const std::string& path) const;
  // `path` and all below it, or nothing.
  std::vector<std::string> Subtree(const std::string& path) const;
  // The paths of a directory's entries, sorted.
  std::vector<std::string> Children(const std::string& path) const;

  // Both make missing parents, and accept what exists.
  void MakeDirectories(const std::string& path);
  NodePtr MakeFile(const std::string& path);

  int Delete(const std::string& path, bool recursive);
  // A target that is a directory is gone into.
  int Rename(const std::string& from, const std::string& to);
  int Link(const std::string& from, const std::string& to);
  std::string Destination(const std::string& from, const std::string& to) const;

 private:
  const std::string root_;
  std::map<std::string, NodePtr> nodes_;
};

}  // namespace vesk::fs::soak
