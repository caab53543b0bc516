/*
 * Predicts what a worker's files may hold and what its path operations have to return. Contents
 * sets the newest bytes against the acknowledged ones and the writes in between, so that a read
 * after a failure can be judged byte by byte. Tree is a flat, sorted map from absolute path to
 * shared node: a subtree is found by its prefix, and a hard link is a second key for the same
 * node. Rename makes every check that can refuse it before it changes the map.
 */
#include "soak/model.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vesk::fs::soak {

// ---- Contents ----

std::string_view Contents::Range(size_t offset, size_t length) const {
  // substr throws if it starts past the end, so a read from beyond the file is moved to the end
  // and gives nothing.
  return std::string_view(bytes_).substr(std::min(offset, bytes_.size()), length);
}

void Contents::Write(size_t offset, std::string_view bytes) {
  // A write that starts past the end leaves zeros in the gap, as a hole reads.
  bytes_.resize(std::max(bytes_.size(), offset + bytes.size()));
  bytes_.replace(offset, bytes.size(), bytes);
  pending_.push_back({offset, std::string(bytes)});
}

void Contents::Reset(std::string bytes) {
  acknowledged_ = bytes;
  bytes_ = std::move(bytes);
  pending_.clear();
}

bool Contents::AllowsAfterFailure(size_t offset, size_t length, std::string_view seen) const {
  // With 10 bytes acknowledged, 16 in all and 20 asked for at offset 8, from 2 to 8 bytes may come
  // back. The upper bound also keeps MayHold inside bytes_.
  const size_t owed =
      std::min(length, acknowledged_.size() - std::min(offset, acknowledged_.size()));
  if (seen.size() < owed || seen.size() > Range(offset, length).size()) return false;
  return std::ranges::all_of(seen, [&](char byte) { return MayHold(offset++, byte); });
}

bool Contents::MayHold(size_t offset, char byte) const {
  if (byte == bytes_[offset]) return true;
  // Past the acknowledged end, a lost write may have left a hole, which reads as zero.
  if (byte == (offset < acknowledged_.size() ? acknowledged_[offset] : '\0')) return true;
  return std::ranges::any_of(pending_, [&](const PendingWrite& write) {
    // For a write that starts after `offset` the unsigned difference wraps to a huge number, so
    // this one comparison rules out both sides.
    return offset - write.offset < write.bytes.size() && write.bytes[offset - write.offset] == byte;
  });
}

// ---- Tree ----

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Tree::Tree(std::string root) : root_(std::move(root)) {
  nodes_[root_] = std::make_shared<Node>(Node{.isDirectory = true});
}

NodePtr Tree::Find(const std::string& path) const {
  const auto found = nodes_.find(path);
  return found != nodes_.end() ? found->second : nullptr;
}

std::vector<std::string> Tree::Subtree(const std::string& path) const {
  std::vector<std::string> paths;
  for (const auto& [other, node] : nodes_) {
    // The slash keeps "/w0/dd" out of the subtree of "/w0/d".
    if (other == path || other.starts_with(path + '/')) paths.push_back(other);
  }
  return paths;
}

std::vector<std::string> Tree::Children(const std::string& path) const {
  std::vector<std::string> paths = Subtree(path);
  std::erase_if(paths, [&](const std::string& other) { return ParentOf(other) != path; });
  return paths;
}

// `path` has to lie below the root, since the recursion ends only at a directory that exists.
void Tree::MakeDirectories(const std::string& path) {
  if (Find(path)) return;
  MakeDirectories(ParentOf(path));
  nodes_[path] = std::make_shared<Node>(Node{.isDirectory = true});
}

NodePtr Tree::MakeFile(const std::string& path) {
  MakeDirectories(ParentOf(path));
  // A file that exists keeps its node, and with it its contents and mode.
  return nodes_.try_emplace(path, std::make_shared<Node>()).first->second;
}

int Tree::Delete(const std::string& path, bool recursive) {
  const std::vector<std::string> paths = Subtree(path);
  if (paths.empty()) return ENOENT;
  if (paths.size() > 1 && !recursive) return ENOTEMPTY;
  for (const std::string& gone : paths) nodes_.erase(gone);
  return 0;
}

std::string Tree::Destination(const std::string& from, const std::string& to) const {
  const NodePtr target = Find(to);
  return target && target->isDirectory && to != from ? to + '/' + NameOf(from) : to;
}

int Tree::Rename(const std::string& from, const std::string& to) {
  const std::string place = Destination(from, to);
  if (!Find(from) || !Find(ParentOf(place))) return ENOENT;
  if (place == from) return 0;
  if (place.starts_with(from + '/')) return EINVAL;
  // Of two links to one file the server keeps both. Only a target that is named is removed first.
  if (place != to && Find(place) == Find(from)) return 0;
  // ENOENT only means that the place is free. An empty directory or a file there is replaced.
  if (Delete(place, /*recursive=*/false) == ENOTEMPTY) return ENOTEMPTY;

  for (const std::string& path : Subtree(from)) {
    // The nodes themselves move, so streams and other links still share them. From "/w0/d" to a
    // free "/w0/dd", "/w0/d/f" becomes "/w0/dd/f".
    nodes_[place + path.substr(from.size())] = nodes_.extract(path).mapped();
  }
  return 0;
}

int Tree::Link(const std::string& from, const std::string& to) {
  const std::string place = Destination(from, to);
  if (!Find(from) || !Find(ParentOf(place))) return ENOENT;
  return nodes_.try_emplace(place, Find(from)).second ? 0 : EEXIST;
}

}  // namespace vesk::fs::soak
