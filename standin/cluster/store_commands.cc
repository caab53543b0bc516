/*
 * Carries out text commands that plant and show files, directories, links, key stores and volumes
 * in the cluster's store. A handler takes its words from left to right, turns a path into a node
 * or a free name through Locate and the Take functions, changes or reads that node, and answers
 * with a table of text. The words are consumed as they are read, so the order of the reads in a
 * handler is part of its command's syntax. Unknown names of volumes and settings throw
 * std::invalid_argument, while failures of the tree carry an errno value.
 */
#include <cstring>
#include <sstream>

#include "standin/cluster/commands.h"

namespace vesk::fs::standin {
namespace {

// ---- Paths. ----

Volume& VolumeNamed(Store& store, const std::string& name) {
  Volume* volume = store.FindVolume(name);
  if (!volume) throw std::invalid_argument("no volume is named '" + name + "'");
  return *volume;
}

// Steps from a volume link to the root of the volume it names and gives other nodes back as they
// are. The link holds a name, so it is resolved at each crossing and throws when no volume has
// that name.
Node& Enter(Store& store, Node& node) {
  return node.Is(FTVolLink) ? *VolumeNamed(store, node.attr.volname()).root : node;
}

}  // namespace

// Resolves all but the last name, so that callers can look up, create or remove that one
// themselves. Each round looks up the name left by the round before and enters it: for /a/b the
// first finds the root through "." and leaves {root, a}, the second finds a and leaves {a, b}. The
// path / stays at {root, "."}. Without makeParents, a missing parent gives a Place with a null
// directory.
Place Locate(Store& store, std::string path, bool makeParents) {
  Place place = {store.rootVolume().root, "."};
  // A path such as vol:/a starts at the root of volume vol: the erase drops "vol:" and keeps "/a".
  // A path that begins with a slash is taken whole, even with ":/" further on.
  if (const size_t colon = path.find(":/"); colon != std::string::npos && path[0] != '/') {
    place.directory = VolumeNamed(store, path.substr(0, colon)).root;
    path.erase(0, colon + 1);
  }
  std::istringstream names(path);
  for (std::string name; std::getline(names, name, '/');) {
    if (name.empty()) continue;
    Node* next = place.directory->entries ? store.Lookup(*place.directory, place.name) : nullptr;
    if (!next && makeParents) next = &store.NewEntry(*place.directory, place.name, FTDirectory);
    if (!next) return {};
    place = {&Enter(store, *next), name};
  }
  return place;
}

// Gives null both for a Place without a directory and for a parent that has no entries. A volume
// link is returned as itself, not as the root behind it.
Node* Find(Store& store, const Place& place) {
  return place.directory && place.directory->entries ? store.Lookup(*place.directory, place.name)
                                                     : nullptr;
}

Node& TakeNode(Store& store, Words& words) {
  Node* node = Find(store, Locate(store, words.Text(), false));
  FailIf(!node, ENOENT);
  return *node;
}

// Enters a volume link before checking the type, so that a link passes as the directory it leads
// to.
Node& TakeNodeOfType(Store& store, Words& words, FileType type) {
  Node& node = Enter(store, TakeNode(store, words));
  FailIf(!node.Is(type), EINVAL);
  return node;
}

Node& TakeNewEntry(Store& store, Words& words, FileType type) {
  const Place place = Locate(store, words.Text(), true);
  return store.NewEntry(*place.directory, place.name, type);
}

// An object already there is reused if its type, seen through a volume link, fits, so mkdir and
// write can be repeated on one path. Another type gives EEXIST.
Node& TakeOrMakeEntry(Store& store, Words& words, FileType type) {
  const Place place = Locate(store, words.Text(), true);
  Node* node = Find(store, place);
  if (!node) return store.NewEntry(*place.directory, place.name, type);
  FailIf(!Enter(store, *node).Is(type), EEXIST);
  return Enter(store, *node);
}

Row FidRow(const Fid& fid) { return RowOf(FID_ARGS(fid)); }

// ---- Planting. ----

void AddSetting(const std::string& key, uint64_t value, SetattrMsg* changes) {
  if (key == "mode") return changes->set_mode(value);
  if (key == "uid") return changes->set_uid(value);
  if (key == "gid") return changes->set_gid(value);
  if (key == "size") return changes->set_size64(value);
  if (key == "chunk-size") return changes->set_chunksize(value);
  if (key == "wire-security") return changes->set_wiresecurityenabled(value);
  if (key == "atime") return SetTime(value * 1000, changes->mutable_atime());
  if (key == "mtime") return SetTime(value * 1000, changes->mutable_mtime());
  if (key != "compressor") throw std::invalid_argument("no attribute is named '" + key + "'");
  // One setting fills two attributes. Zero switches compression off and leaves the type absent
  // from the message, and Stat shows 0 for as long as cancompress is false.
  changes->set_cancompress(value != 0);
  if (value != 0) changes->set_compressortype(value);
}

SetattrMsg TakeAttributes(Words& words) {
  SetattrMsg changes;
  for (const auto& [key, value] : words.Settings()) {
    AddSetting(key, ToNumber<uint64_t>(value), &changes);
  }
  return changes;
}

namespace {

// Ends a command with the attributes that its remaining words give.
Table Finish(Store& store, Node& node, Words& words) {
  store.SetAttributes(node, TakeAttributes(words));
  return {FidRow(node.fid)};
}

Table Set(Cluster& cluster, Words& words) {
  return Finish(cluster.store, TakeNode(cluster.store, words), words);
}

Table MakeDirectory(Cluster& cluster, Words& words) {
  return Finish(cluster.store, TakeOrMakeEntry(cluster.store, words, FTDirectory), words);
}

Table MakeDirectoryApart(Cluster& cluster, Words& words) {
  Store& store = cluster.store;
  const auto [directory, name] = Locate(store, words.Text(), true);
  Container& container = store.AddContainer(*directory->container->volume);
  return Finish(store, store.NewEntry(*directory, name, FTDirectory, &container), words);
}

// Works piece by piece, since one fid may hold just a part of the file. With 100 bytes for offset
// 950 and room for 50, the first round stores 50 and the second goes on at offset 1000 with the
// rest. Empty input skips the loop, but the file still counts as modified.
void Write(Store& store, Node& file, uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const Store::Piece piece = Store::PieceAt(file, offset);
    // In a hole the piece has no holder, yet its offset and room already apply to the chunk that
    // is made here.
    Node& holder = piece.holder ? *piece.holder : store.Chunk(file, offset / file.attr.chunksize());
    const Block block = {AsBytes(bytes.substr(0, piece.room))};
    store.DataOf(holder)->Write(piece.offset, {&block, 1});
    bytes.remove_prefix(block.bytes.size());
    offset += block.bytes.size();
    Store::SetSize(file, std::max(file.attr.size(), offset));
  }
  file.Modified();
}

Table WriteWhole(Cluster& cluster, Words& words) {
  Store& store = cluster.store;
  Node& file = TakeOrMakeEntry(store, words, FTRegular);
  const std::string& contents = words.Text();
  // Read before the old contents are dropped, so that a bad setting throws while the file still
  // has them.
  const SetattrMsg attributes = TakeAttributes(words);
  store.Resize(file, 0);
  // Must be in place before Write, which divides offsets by the chunk size to choose a chunk.
  if (attributes.has_chunksize()) file.attr.set_chunksize(attributes.chunksize());
  Write(store, file, 0, contents);
  // Comes after Write, which sets the size from the contents: 4 bytes with size=10 end as a file
  // of 10.
  store.SetAttributes(file, attributes);
  return {FidRow(file.fid)};
}

Table WriteAt(Cluster& cluster, Words& words) {
  Node& file = TakeNodeOfType(cluster.store, words, FTRegular);
  const auto offset = words.Number<uint64_t>();
  Write(cluster.store, file, offset, words.Text());
  return {};
}

// Numbers the empty files from 0: count 3 with prefix f gives f0, f1 and f2. A name already taken
// stops the run with EEXIST, and the files made before it stay.
Table MakeFiles(Cluster& cluster, Words& words) {
  Node& directory = TakeOrMakeEntry(cluster.store, words, FTDirectory);
  const int count = words.Number<int>();
  const std::string& prefix = words.Text();
  for (int i = 0; i < count; ++i) {
    cluster.store.NewEntry(directory, prefix + std::to_string(i), FTRegular);
  }
  return {};
}

Table MakeSymlink(Cluster& cluster, Words& words) {
  Node& link = TakeNewEntry(cluster.store, words, FTSymlink);
  link.target = words.Text();
  link.attr.set_size(link.target.size());
  return {FidRow(link.fid)};
}

Table MakeVolumeLink(Cluster& cluster, Words& words) {
  const auto [directory, name] = Locate(cluster.store, words.Text(), true);
  const std::string& volume = words.Text();
  const int type = words.NumberOr(0);
  // Checked before the link is made, so that a bad type leaves no link behind, and before the
  // cast, which checks nothing.
  FailIf(!VolLinkAttributeType_IsValid(type), EINVAL);
  Node& link = cluster.store.NewVolumeLink(*directory, name, volume);
  link.attr.mutable_vollinkattr()->set_type(static_cast<VolLinkAttributeType>(type));
  link.attr.mutable_vollinkattr()->set_hidden(words.NumberOr(0));
  return {FidRow(link.fid)};
}

Table MakeKvStore(Cluster& cluster, Words& words) {
  Node& store = TakeNewEntry(cluster.store, words, FTKvstore);
  const int keyType = words.Number<int>();
  FailIf(!FSKeyType_IsValid(keyType), EINVAL);
  store.attr.set_keytype(static_cast<FSKeyType>(keyType));
  return {FidRow(store.fid)};
}

Table PutKey(Cluster& cluster, Words& words) {
  Node& store = TakeNodeOfType(cluster.store, words, FTKvstore);
  // A key fills one half of StoreKey: the text ab becomes (0, "ab"), the number 7 becomes (7, "").
  // Just the chosen branch runs, so one word is consumed before the value.
  const StoreKey key = store.attr.keytype() == VarKey ? StoreKey(0, words.Text())
                                                      : StoreKey(words.Number<uint64_t>(), "");
  store.keys[key] = words.Text();
  return {};
}

Table SetXAttr(Cluster& cluster, Words& words) {
  Node& node = TakeNode(cluster.store, words);
  const std::string& name = words.Text();
  node.xattrs[name] = words.Text();
  node.XAttrsChanged();
  return {};
}

Table Remove(Cluster& cluster, Words& words) {
  const Place place = Locate(cluster.store, words.Text(), false);
  // Guards the next line, since Locate gives a null directory when a parent is missing. A volume
  // link is not entered, so its own name is removed.
  FailIf(!Find(cluster.store, place), ENOENT);
  cluster.store.RemoveName(*place.directory, place.name);
  return {};
}

Table Offload(Cluster& cluster, Words& words) {
  Node& file = TakeNodeOfType(cluster.store, words, FTRegular);
  file.offloaded = true;
  for (const auto& [index, chunk] : file.chunks) chunk->offloaded = true;
  return {};
}

Table MakeVolume(Cluster& cluster, Words& words) {
  Store& store = cluster.store;
  const std::string& name = words.Text();
  std::map<std::string, std::string> settings = words.Settings();
  const auto number = [&](const char* key, uint64_t fallback) {
    // Indexing adds an empty value for a key that was not given, so an absent setting and an empty
    // one both take the fallback.
    return settings[key].empty() ? fallback : ToNumber<uint64_t>(settings[key]);
  };
  Volume& volume =
      store.AddVolume(name, static_cast<int>(number("containers", Store::kDefaultChunkContainers)));
  volume.quotaMB = number("quota", 0);
  volume.tiered = number("tiered", 0);
  volume.syncedAtMillis = number("synced-at", 0);
  volume.topology = settings["topology"];
  if (!settings["mirror-of"].empty()) volume.source = &VolumeNamed(store, settings["mirror-of"]);
  if (!settings["mount-at"].empty()) {
    const Place place = Locate(store, settings["mount-at"], true);
    volume.mountPoint = &store.NewVolumeLink(*place.directory, place.name, name);
  }
  return {};
}

// ---- Inspecting. ----

uint64_t Millis(const FileTimeMsg& time) { return time.sec() * uint64_t{1000} + time.husec() / 10; }

// A path that does not exist gives an empty table, not an error, so callers can test for absence.
// A volume link is described as itself, with the volume's name in the last column.
Table Stat(Cluster& cluster, Words& words) {
  const Node* node = Find(cluster.store, Locate(cluster.store, words.Text(), false));
  if (!node) return {};
  const AttrMsg& attr = node->attr;
  Row row = RowOf(attr.type(), attr.subtype(), attr.mode(), attr.uid(), attr.gid(), attr.nlink(),
                  attr.size(), attr.chunksize(), attr.cancompress() ? attr.compressortype() : 0,
                  attr.wiresecurityenabled(), Millis(attr.atime()), Millis(attr.mtime()));
  row.push_back(node->Is(FTVolLink) ? attr.volname() : node->target);
  return {FidRow(node->fid), row};
}

Table Read(Cluster& cluster, Words& words) {
  Node& file = TakeNodeOfType(cluster.store, words, FTRegular);
  Table answer(1);
  answer[0].push_back(cluster.store.Contents(file));
  return answer;
}

Table List(Cluster& cluster, Words& words) {
  const Node& directory = TakeNodeOfType(cluster.store, words, FTDirectory);
  Table answer(1);
  // The names come in cookie order, not sorted by name. An empty directory still gives one row,
  // without cells.
  for (const auto& [cookie, entry] : directory.entries->byCookie()) answer[0].push_back(entry.name);
  return answer;
}

Table FidAt(Cluster& cluster, Words& words) {
  Node& node = Enter(cluster.store, TakeNode(cluster.store, words));
  const Node* holder = Store::PieceAt(node, words.Number<uint64_t>()).holder;
  FailIf(!holder, ENXIO);
  return {FidRow(holder->fid)};
}

Table Chunks(Cluster& cluster, Words& words) {
  Table rows;
  for (const auto& [index, chunk] : TakeNodeOfType(cluster.store, words, FTRegular).chunks) {
    // Puts empty fids in the places of missing chunks, so that a row's number equals its chunk
    // index: chunks 1 and 3 give four rows, with fillers at 0 and 2. This relies on ascending
    // indexes, as a smaller one would make resize cut rows off.
    rows.resize(index, FidRow({}));
    rows.push_back(FidRow(chunk->fid));
  }
  return rows;
}

Table XAttrs(Cluster& cluster, Words& words) {
  Table rows;
  for (const auto& [name, value] : TakeNode(cluster.store, words).xattrs) {
    rows.push_back({name, value});
  }
  return rows;
}

Table DescribeVolume(Cluster& cluster, Words& words) {
  const Volume& volume = VolumeNamed(cluster.store, words.Text());
  Row cids;
  for (const Container* container : volume.containers) {
    cids.push_back(std::to_string(container->cid));
  }
  return {RowOf(volume.id), FidRow(volume.root->fid), cids};
}

Table Snapshots(Cluster& cluster, Words& words) {
  const Volume& volume = VolumeNamed(cluster.store, words.Text());
  Table rows;
  for (const Snapshot& snapshot : volume.snapshots) {
    // The last cell is the snapshot's container for the volume's root container; at() throws if
    // the snapshot has none.
    rows.push_back({snapshot.name, std::to_string(snapshot.id),
                    std::to_string(snapshot.cids.at(volume.root->fid.cid))});
  }
  return rows;
}

// The usage text lists the words in the order in which the handler reads them, and after -> the
// answer, with / between its rows. StoreCommands hands out a span over this array, so it must have
// static lifetime.
constexpr Command kCommands[] = {
    {"set", "PATH [ATTRIBUTE=NUMBER...] -> FID", Set},
    {"mkdir", "PATH [ATTRIBUTE=NUMBER...] -> FID", MakeDirectory},
    {"mkdir-apart", "PATH [ATTRIBUTE=NUMBER...] -> FID, in a new container", MakeDirectoryApart},
    {"write", "PATH CONTENTS [ATTRIBUTE=NUMBER...] -> FID", WriteWhole},
    {"write-at", "PATH OFFSET BYTES", WriteAt},
    {"files", "DIRECTORY COUNT PREFIX", MakeFiles},
    {"symlink", "PATH TARGET -> FID", MakeSymlink},
    {"volume-link", "PATH VOLUME [TYPE [HIDDEN]] -> FID", MakeVolumeLink},
    {"kv-store", "PATH KEY-TYPE -> FID", MakeKvStore},
    {"put-key", "PATH KEY VALUE", PutKey},
    {"set-xattr", "PATH NAME VALUE", SetXAttr},
    {"remove", "PATH", Remove},
    {"offload", "PATH", Offload},
    {"make-volume", "NAME [mount-at= mirror-of= topology= synced-at= quota= containers= tiered=]",
     MakeVolume},
    {"stat",
     "PATH -> FID / TYPE SUBTYPE MODE UID GID NLINK SIZE CHUNK-SIZE COMPRESSOR WIRE-SECURITY ATIME "
     "MTIME TARGET",
     Stat},
    {"read", "PATH -> CONTENTS", Read},
    {"list", "PATH -> NAME...", List},
    {"fid-at", "PATH OFFSET -> FID", FidAt},
    {"chunks", "PATH -> FID", Chunks},
    {"xattrs", "PATH -> NAME VALUE", XAttrs},
    {"volume", "NAME -> ID / ROOT-FID / CID...", DescribeVolume},
    {"snapshots", "VOLUME -> NAME ID ROOT-CID", Snapshots},
};

}  // namespace

std::span<const Command> StoreCommands() { return kCommands; }

}  // namespace vesk::fs::standin
