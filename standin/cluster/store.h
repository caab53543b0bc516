#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standin/cluster/node.h"
#include "standin/cluster/options.h"

namespace vesk::fs::standin {

struct Volume;

struct Container {
  uint32_t cid = 0;
  Volume* volume = nullptr;
  std::vector<int> servers;                         // Indexes of file servers, the master first.
  std::map<uint32_t, std::unique_ptr<Node>> nodes;  // By inode number.
  uint32_t lastInum = 0;
  uint64_t blocks = 0;         // Of the files whose own fids are here.
  bool withoutMaster = false;  // Its replicas have not agreed on one, so that none takes updates.

  // Of a snapshot's container, which has a location and no contents.
  uint32_t snapshotId = 0;
  uint32_t rwCid = 0;
};

struct Snapshot {
  uint32_t id = 0;
  std::string name;
  uint64_t verifier = 0;
  bool forMirror = false;
  std::map<uint32_t, uint32_t> cids;  // By the container that each is a snapshot of.
};

struct Volume {
  uint64_t UsedMB() const;

  uint32_t id = 0;
  std::string name;
  Node* root = nullptr;
  std::vector<Container*> containers;  // The root container first.
  std::vector<Container*> chunkContainers;
  size_t chunksMade = 0;
  std::vector<Snapshot> snapshots;
  Node* mountPoint = nullptr;  // The link by which it is mounted.
  uint64_t quotaMB = 0;
  bool tiered = false;

  // Of a mirror.
  Volume* source = nullptr;
  std::string topology;
  uint64_t syncedAtMillis = 0;
};

// Everything that the cluster holds, once for all replicas. It keeps the tree whole and checks no
// permission. Guarded by the cluster's mutex; errors are thrown as Failure.
class Store {
 public:
  static constexpr int kDefaultChunkContainers = 3;

  // Makes the root volume. File data goes into `dataDirectory`.
  Store(const Options& options, std::string dataDirectory);

  // ---- Volumes and containers. The Find functions give null for what does not exist. ----

  Volume& rootVolume() { return volumes_.begin()->second; }
  std::map<uint32_t, Volume>& volumes() { return volumes_; }
  Volume* FindVolume(uint32_t id);
  Volume* FindVolume(std::string_view name);
  Container* FindContainer(uint32_t cid);
  Volume& AddVolume(std::string_view name, int chunkContainers);
  Container& AddContainer(Volume& volume);
  size_t FileServerCount() const { return options_.fileServers; }
  Snapshot& AddSnapshot(Volume& volume, std::string_view name);
  void RemoveSnapshot(uint32_t id);

  // ---- The tree. ----

  // A uniquifier of 0 matches any. ESTALE when there is no such object.
  Node& Get(const FidMsg& fid);
  // Knows "." and "..", which leads out of a mounted volume. ENOTDIR for any other parent.
  Node* Lookup(Node& directory, std::string_view name);
  // The path from the root of the node's volume; empty for that root.
  static std::string PathInVolume(const Node& node);

  // An object without a name, which inherits from `model` how its data is stored.
  Node& NewNode(Container& container, FileType type, const Node& model);
  // The same under a name, by default in the directory's container. EEXIST when that is taken.
  Node& NewEntry(Node& directory, std::string_view name, FileType type,
                 Container* container = nullptr);
  Node& NewVolumeLink(Node& directory, std::string_view name, std::string_view volume);
  void AddName(Node& directory, std::string_view name, Node& node);
  // The object goes with its last name; a directory with everything below it.
  void RemoveName(Node& directory, std::string_view name);
  // The new name must be free.
  void MoveName(Node& from, std::string_view oldName, Node& to, std::string_view newName);

  // Takes over the attributes that are present, the size first.
  void SetAttributes(Node& node, const SetattrMsg& changes);

  // ---- File data. ----

  // The part of a file that one fid holds, from some byte on.
  struct Piece {
    Node* holder;     // Null in a hole.
    uint64_t offset;  // Within the holder.
    uint64_t room;    // Up to the end of what the holder can take.
  };

  static Piece PieceAt(Node& file, uint64_t offset);
  Node& Chunk(Node& file, uint64_t index);  // Made on first need.
  const std::shared_ptr<BlockFile>& DataOf(Node& holder);
  // The whole file as its readers see it, holes as zeros.
  std::string Contents(Node& file);
  // Only records the size; Resize also drops the data behind it.
  static void SetSize(Node& file, uint64_t size);
  void Resize(Node& file, uint64_t size);

 private:
  Node& Allocate(Container& container, uint32_t inum, uint32_t uniq, FileType type);
  void TakeName(Node& directory, std::string_view name, Node& node);
  void Destroy(Node& node);

  const Options& options_;
  const std::string dataDirectory_;
  std::map<uint32_t, Volume> volumes_;
  std::map<uint32_t, Container> containers_;
  const uint32_t cidsAfter_;  // Container ids start above this.
  uint32_t lastCid_;
  uint32_t lastSnapshotId_;
  uint32_t lastSnapshotCid_;
  uint32_t lastUniq_ = 100;
};

}  // namespace vesk::fs::standin
