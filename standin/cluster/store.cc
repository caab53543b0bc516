/*
 * Keeps the file system's state in memory, with file data in BlockFiles under a data directory.
 * Volumes list their containers, a container owns its nodes by inum, and nodes refer to each other
 * by plain pointers through names, entries and chunks, so Destroy must undo those links before a
 * node is freed. Nodes come from Allocate, gain and lose names through AddName and TakeName, and
 * are found again by Get. Errors are thrown as a Failure with an errno. Nothing here locks;
 * procedures reach the store under the cluster's mutex.
 */
#include "standin/cluster/store.h"

#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/string_printf.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {
namespace {

constexpr uint32_t kRootInum = 16;
constexpr uint32_t kRootUniq = 2;
constexpr uint64_t kDefaultChunkSize = 256 << 20;
// Permission bits with setuid, setgid and sticky. File type bits sent along are dropped: 0100644
// is stored as 0644.
constexpr uint32_t kModeBits = 07777;

// The default instance of the message carries the default values declared in its schema, which
// serve here as constants.
const VeskClusterDefaults& Defaults() { return VeskClusterDefaults::default_instance(); }

void CopyIf(bool present, const FileTimeMsg& time, FileTimeMsg* to) {
  if (present) *to = time;
}

}  // namespace

// The product is taken before the shift, so the blocks are summed up first and only the total is
// rounded down to whole megabytes. Snapshot containers are not in `containers` and do not count.
uint64_t Volume::UsedMB() const {
  uint64_t blocks = 0;
  for (const Container* container : containers) blocks += container->blocks;
  return blocks * kBlockSize >> 20;
}

// The first cid handed out is cidsAfter_ + 1, which is 1 on a local node. lastCid_ is initialized
// from cidsAfter_, so that member has to be declared first. The root volume is made here, because
// later volumes copy attributes from its root.
Store::Store(const Options& options, std::string dataDirectory)
    : options_(options),
      dataDirectory_(std::move(dataDirectory)),
      cidsAfter_(options.localNode ? 0 : Defaults().rwcontainermin()),
      lastCid_(cidsAfter_),
      lastSnapshotId_(Defaults().snapshotmin()),
      lastSnapshotCid_(Defaults().snapcontainermin()) {
  AddVolume(Defaults().clusterrootname(), kDefaultChunkContainers);
}

Volume* Store::FindVolume(uint32_t id) {
  const auto found = volumes_.find(id);
  return found == volumes_.end() ? nullptr : &found->second;
}

Volume* Store::FindVolume(std::string_view name) {
  for (auto& [id, volume] : volumes_) {
    if (volume.name == name) return &volume;
  }
  return nullptr;
}

Container* Store::FindContainer(uint32_t cid) {
  const auto found = containers_.find(cid);
  return found == containers_.end() ? nullptr : &found->second;
}

Volume& Store::AddVolume(std::string_view name, int chunkContainers) {
  FailIf(FindVolume(name), EEXIST);
  // Ids follow the number of volumes, so they stay distinct only as long as nothing is erased from
  // volumes_.
  const uint32_t id = Defaults().rwvolumemin() + volumes_.size();
  Volume& volume = volumes_[id];
  volume.id = id;
  volume.name = name;
  Container& rootContainer = AddContainer(volume);
  for (int i = 0; i < chunkContainers; ++i) volume.chunkContainers.push_back(&AddContainer(volume));
  // Without chunk containers of its own, a volume puts chunks in its root container. The list must
  // not be empty, since Chunk takes a remainder by its size.
  if (chunkContainers == 0) volume.chunkContainers.push_back(&rootContainer);

  // The root must be set before clusterRoot is read: for the very first volume both are the same
  // node, which then gets the built-in chunk size and compressor instead of inherited ones.
  volume.root = &Allocate(rootContainer, kRootInum, kRootUniq, FTDirectory);
  const Node* clusterRoot = rootVolume().root;
  AttrMsg& attr = volume.root->attr;
  attr.set_chunksize(volume.root == clusterRoot ? kDefaultChunkSize
                                                : clusterRoot->attr.chunksize());
  attr.set_cancompress(clusterRoot->attr.cancompress());
  attr.set_compressortype(volume.root == clusterRoot ? uint32_t{FCT_LZ4}
                                                     : clusterRoot->attr.compressortype());
  attr.set_wiresecurityenabled(options_.secure);
  // A root has no name, so it misses the link that AddName would have added to the 1 from
  // Allocate. Its parent is itself for the same reason.
  attr.set_nlink(2);
  SetFid(volume.root->fid, attr.mutable_parent());
  return volume;
}

Container& Store::AddContainer(Volume& volume) {
  // Servers are assigned in turn. With 3 file servers and 2 replicas, the first container gets 0
  // and 1, the second 1 and 2, the third 2 and 0. The bound of fileServers in the loop keeps a
  // server from being listed twice.
  const int first = static_cast<int>(lastCid_ - cidsAfter_);
  Container& container = containers_[++lastCid_];
  container.cid = lastCid_;
  container.volume = &volume;
  container.lastInum = kRootInum;
  for (int i = 0; i < std::min(options_.replicas, options_.fileServers); ++i) {
    container.servers.push_back((first + i) % options_.fileServers);
  }
  volume.containers.push_back(&container);
  return container;
}

// Makes one new container per container of the volume, remembered in `cids` by the original's cid.
// The new ones start without nodes and point back through rwCid. They are left out of
// volume.containers, so a later snapshot does not copy them in turn.
Snapshot& Store::AddSnapshot(Volume& volume, std::string_view name) {
  Snapshot snapshot = {.id = ++lastSnapshotId_, .name = std::string(name)};
  for (const Container* original : volume.containers) {
    snapshot.cids[original->cid] = ++lastSnapshotCid_;
    containers_[lastSnapshotCid_] = {.cid = lastSnapshotCid_,
                                     .volume = &volume,
                                     .servers = original->servers,
                                     .snapshotId = snapshot.id,
                                     .rwCid = original->cid};
  }
  return volume.snapshots.emplace_back(std::move(snapshot));
}

void Store::RemoveSnapshot(uint32_t id) {
  size_t removed = 0;
  for (auto& [volumeId, volume] : volumes_) {
    removed += std::erase_if(volume.snapshots, [&](const Snapshot& s) { return s.id == id; });
  }
  // Thrown before containers_ is touched, so an unknown id changes nothing.
  FailIf(removed == 0, ENOENT);
  std::erase_if(containers_, [&](const auto& entry) { return entry.second.snapshotId == id; });
}

// Resolves a fid or fails with ESTALE. A uniq of 0 matches whatever node has the inum; another
// value must be equal. Expiry is enforced here on access: the node is destroyed by the call that
// finds it too old.
Node& Store::Get(const FidMsg& fid) {
  Container* container = FindContainer(fid.cid());
  FailIf(!container, ESTALE);
  const auto found = container->nodes.find(fid.cinum());
  FailIf(found == container->nodes.end(), ESTALE);
  Node& node = *found->second;
  FailIf(fid.uniq() != 0 && fid.uniq() != node.fid.uniq, ESTALE);
  if (node.expiresAtSeconds != 0 && WallSeconds() >= node.expiresAtSeconds) {
    Destroy(node);
    throw Failure(ESTALE);
  }
  return node;
}

Node* Store::Lookup(Node& directory, std::string_view name) {
  if (name == ".") return &directory;
  FailIf(!directory.entries, ENOTDIR);
  if (name != "..") return directory.entries->Find(name);
  // A directory without names is taken as a volume's root, whose parent is the directory that
  // holds the volume's mount point. Where nothing is mounted, \"..\" is the directory itself, as
  // at the top of a file system.
  const Node* named =
      directory.names.empty() ? directory.container->volume->mountPoint : &directory;
  return named ? named->names.front().directory : &directory;
}

// Climbs by first names and puts each in front: for b in a it builds "/b", then "/a/b". The root
// itself gives an empty string. A climb that ends elsewhere than at the volume's root, as for a
// node already unlinked, fails with ENOENT.
std::string Store::PathInVolume(const Node& node) {
  std::string path;
  const Node* at = &node;
  for (; !at->names.empty(); at = at->names.front().directory) {
    path.insert(0, "/" + at->names.front().name);
  }
  FailIf(at != at->container->volume->root, ENOENT);
  return path;
}

// The inum must be free in the container, since emplace would otherwise return the node already
// there and reset its attributes.
Node& Store::Allocate(Container& container, uint32_t inum, uint32_t uniq, FileType type) {
  Node& node = *container.nodes.emplace(inum, std::make_unique<Node>()).first->second;
  node.fid = {container.cid, inum, uniq};
  node.container = &container;
  if (type == FTDirectory) node.entries = std::make_unique<Directory>();
  node.attr.set_type(type);
  node.attr.set_mode(type == FTRegular ? 0666 : 0777);
  // AddName adds one more, so a named directory starts with 2 links and a file with 1.
  node.attr.set_nlink(type == FTDirectory ? 1 : 0);
  static const std::pair owner = {getuid(), getgid()};
  node.attr.set_uid(owner.first);
  node.attr.set_gid(owner.second);
  node.attr.set_size(0);
  node.attr.set_nblocks(0);
  node.attr.set_numreplicas(static_cast<int>(container.servers.size()));
  node.Modified();
  *node.attr.mutable_atime() = node.attr.mtime();
  return node;
}

Node& Store::NewNode(Container& container, FileType type, const Node& model) {
  // Containers start with lastInum at the root's 16, so the first node here gets 17. Numbers only
  // go up and are not reused after Destroy, which keeps an old fid from finding a newer node.
  Node& node = Allocate(container, ++container.lastInum, ++lastUniq_, type);
  node.attr.set_chunksize(model.attr.chunksize());
  node.attr.set_cancompress(model.attr.cancompress());
  node.attr.set_compressortype(model.attr.compressortype());
  node.attr.set_wiresecurityenabled(model.attr.wiresecurityenabled());
  return node;
}

Node& Store::NewEntry(Node& directory, std::string_view name, FileType type, Container* container) {
  // AddName checks this too, but only after NewNode, when a duplicate would leave a nameless node
  // behind in the container.
  FailIf(Lookup(directory, name), EEXIST);
  Node& node = NewNode(container ? *container : *directory.container, type, directory);
  AddName(directory, name, node);
  return node;
}

// Stores only the volume's name: the volume need not exist, and its mountPoint is not set here.
Node& Store::NewVolumeLink(Node& directory, std::string_view name, std::string_view volume) {
  Node& link = NewEntry(directory, name, FTVolLink);
  link.attr.set_volname(std::string(volume));
  link.attr.mutable_vollinkattr()->set_type(VolLinkAttrTypeDefault);
  return link;
}

void Store::AddName(Node& directory, std::string_view name, Node& node) {
  // Lookup always finds "." and "..", so these cannot be added as names either.
  FailIf(Lookup(directory, name), EEXIST);
  directory.entries->Add(name, &node);
  directory.attr.set_size(directory.entries->byCookie().size());
  if (node.Is(FTDirectory)) directory.attr.set_nlink(directory.attr.nlink() + 1);
  directory.Modified();

  node.names.push_back({&directory, std::string(name)});
  node.attr.set_nlink(node.attr.nlink() + 1);
  SetFid(node.names.front().directory->fid, node.attr.mutable_parent());
  // A node with a name must not expire, so a limit set while it had none is lifted.
  node.expiresAtSeconds = 0;
  node.Changed();
}

// Drops the name on both sides without destroying the node, even if it was the last one;
// RemoveName does that. The parent moves on to the first name left.
void Store::TakeName(Node& directory, std::string_view name, Node& node) {
  std::erase_if(node.names,
                [&](const Node::Name& n) { return n.directory == &directory && n.name == name; });
  node.attr.set_nlink(node.attr.nlink() - 1);
  if (!node.names.empty()) SetFid(node.names.front().directory->fid, node.attr.mutable_parent());
  node.Changed();

  // `name` may view the entry's own text, as when Destroy empties a directory, so it must not be
  // read after this.
  directory.entries->Erase(name);
  directory.attr.set_size(directory.entries->byCookie().size());
  if (node.Is(FTDirectory)) directory.attr.set_nlink(directory.attr.nlink() - 1);
  directory.Modified();
}

void Store::RemoveName(Node& directory, std::string_view name) {
  Node* node = directory.entries->Find(name);
  FailIf(!node, ENOENT);
  TakeName(directory, name, *node);
  if (node->names.empty()) Destroy(*node);
}

// The new name is added first, so an existing target fails with EEXIST while the old name is
// intact, and the node is at no time without a name. `oldName` must exist, as its node is used
// unchecked.
void Store::MoveName(Node& from, std::string_view oldName, Node& to, std::string_view newName) {
  Node& node = *from.entries->Find(oldName);
  AddName(to, newName, node);
  TakeName(from, oldName, node);
}

// Removes a directory's contents recursively, but children with names elsewhere survive. The
// reference is dead on return. Names pointing at the node itself are not removed, so the caller
// takes those first.
void Store::Destroy(Node& node) {
  while (node.entries && !node.entries->empty()) {
    RemoveName(node, node.entries->byCookie().begin()->second.name);
  }
  for (const auto& [index, chunk] : node.chunks) Destroy(*chunk);
  if (node.Is(FTVolLink)) {
    Volume* volume = FindVolume(node.attr.volname());
    if (volume && volume->mountPoint == &node) volume->mountPoint = nullptr;
  }
  // Gives the node's blocks back to the container's count while the node still exists.
  SetSize(node, 0);
  const uint32_t inum = node.fid.cinum;
  node.container->nodes.erase(inum);
}

void Store::SetAttributes(Node& node, const SetattrMsg& changes) {
  AttrMsg& attr = node.attr;
  if (changes.has_chunksize() && changes.chunksize() != attr.chunksize() && node.Is(FTRegular)) {
    // Data that has been cut by the old size cannot be found by the new one.
    FailIf(
        std::min(attr.size(), changes.has_size64() ? changes.size64() : attr.size()) > kPrimarySize,
        EINVAL);
  }
  if (changes.has_size64()) {
    FailIf(!node.Is(FTRegular), node.Is(FTDirectory) ? EISDIR : EINVAL);
    // Must run before the new chunk size is set, because Resize finds the existing chunks by the
    // old one.
    Resize(node, changes.size64());
  }
  if (changes.has_mode()) attr.set_mode(changes.mode() & kModeBits);
  if (changes.has_uid()) attr.set_uid(changes.uid());
  if (changes.has_gid()) attr.set_gid(changes.gid());
  if (changes.has_chunksize()) attr.set_chunksize(changes.chunksize());
  if (changes.has_cancompress()) attr.set_cancompress(changes.cancompress());
  if (changes.has_compressortype()) attr.set_compressortype(changes.compressortype());
  if (changes.has_keytype()) attr.set_keytype(changes.keytype());
  if (changes.has_audit()) attr.set_audit(changes.audit());
  if (changes.has_vollinkattr()) *attr.mutable_vollinkattr() = changes.vollinkattr();
  if (changes.has_wiresecurityenabled()) {
    attr.set_wiresecurityenabled(changes.wiresecurityenabled());
  }
  node.Changed();
  // The server's time is taken from ctime, so this follows Changed. Explicit times are copied last
  // and win when a request has both.
  CopyIf(changes.setserveratime(), attr.ctime(), attr.mutable_atime());
  CopyIf(changes.setservermtime(), attr.ctime(), attr.mutable_mtime());
  CopyIf(changes.has_atime(), changes.atime(), attr.mutable_atime());
  CopyIf(changes.has_mtime(), changes.mtime(), attr.mutable_mtime());
}

// Finds the node that holds a byte, the offset in it, and the room up to the end of that piece.
// With 256 MB chunks, offset 300 MB is chunk 1 at 44 MB with 212 MB of room. The file itself holds
// the first kPrimarySize bytes, or everything if its chunk size is 0. A null holder is a hole.
Store::Piece Store::PieceAt(Node& file, uint64_t offset) {
  const uint64_t chunkSize = file.attr.chunksize();
  if (chunkSize == 0) return {&file, offset, INT64_MAX - offset};
  if (offset < kPrimarySize) return {&file, offset, kPrimarySize - offset};
  const auto chunk = file.chunks.find(offset / chunkSize);
  return {chunk == file.chunks.end() ? nullptr : chunk->second, offset % chunkSize,
          chunkSize - offset % chunkSize};
}

Node& Store::Chunk(Node& file, uint64_t index) {
  Node*& chunk = file.chunks[index];
  if (!chunk) {
    Volume& volume = *file.container->volume;
    // Chunks go round the containers by a counter of the whole volume: with 3 containers, the
    // first four go to 0, 1, 2 and 0, whichever files they belong to.
    Container* container =
        volume.chunkContainers[volume.chunksMade++ % volume.chunkContainers.size()];
    chunk = &NewNode(*container, FTFilelet, file);
    chunk->file = &file;
    SetFid(file.fid, chunk->attr.mutable_parent());
    chunk->chunkIndex = index;
  }
  return *chunk;
}

// The BlockFile is made on first use, so a null `data` means nothing has been stored; Resize
// relies on that to skip it.
const std::shared_ptr<BlockFile>& Store::DataOf(Node& holder) {
  if (!holder.data) {
    holder.data = std::make_shared<BlockFile>(dataDirectory_ +
                                              StringPrintf("/%u.%u.%u", FID_ARGS(holder.fid)));
  }
  return holder.data;
}

std::string Store::Contents(Node& file) {
  constexpr uint64_t kStep = 128 * kBlockSize;
  std::string contents(file.attr.size(), '\0');
  // One block more than a step, because a step that starts inside a block touches 129 blocks and
  // not 128.
  std::vector<uint8_t> room(kStep + kBlockSize);
  std::vector<uint8_t*> pages;
  for (size_t at = 0; at < room.size(); at += kBlockSize) pages.push_back(&room[at]);
  for (uint64_t offset = 0; offset < contents.size();) {
    const Piece piece = PieceAt(file, offset);
    const size_t count = std::min({piece.room, contents.size() - offset, kStep});
    // Holes need no reading, as the string starts out filled with zeros.
    if (piece.holder) {
      DataOf(*piece.holder)->Read(piece.offset, count, pages, std::nullopt);
      memcpy(&contents[offset], &room[piece.offset % kBlockSize], count);
    }
    offset += count;
  }
  return contents;
}

void Store::SetSize(Node& file, uint64_t size) {
  const uint64_t blocks = BlocksTouched(0, size);
  // The difference is unsigned and wraps when a file shrinks, and the addition wraps back: going
  // from 5 blocks to 2 lowers the sum by 3.
  file.container->blocks += blocks - file.attr.nblocks();
  file.attr.set_size(size);
  file.attr.set_nblocks(blocks);
}

void Store::Resize(Node& file, uint64_t size) {
  if (file.data && size < file.attr.size()) file.data->Truncate(size);
  const uint64_t chunkSize = file.attr.chunksize();
  std::erase_if(file.chunks, [&](const auto& entry) {
    const auto [index, chunk] = entry;
    // Chunk 0 holds nothing below kPrimarySize, hence the maximum. With 256 MB chunks, a cut to
    // 300 MB destroys chunk 2, truncates chunk 1 to 44 MB and keeps chunk 0 whole.
    if (size <= std::max(index * chunkSize, kPrimarySize)) {
      Destroy(*chunk);
      return true;
    }
    if (chunk->data && size < (index + 1) * chunkSize) chunk->data->Truncate(size % chunkSize);
    return false;
  });
  SetSize(file, size);
}

}  // namespace vesk::fs::standin
