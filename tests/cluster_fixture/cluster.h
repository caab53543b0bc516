// A stand-in cluster in a process of its own, for one test or benchmark:
//
//   test::Cluster cluster;
//   cluster.WriteFile("/logs/today", "text");
//   cluster.MasterOf("/logs/today").DropNextReply(FileWriteProc).ThenStop();
//   ...
//   EXPECT_EQ(cluster.ReadFile("/logs/today"), "text and more");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fid.h"
#include "cluster_fixture/servers.h"

namespace vesk::fs::test {

class ChildProcess;
class TempDir;

// Whether VESK_TEST_SECURE is set, which runs every test that does not choose on a secure cluster.
bool SecureByDefault();

struct ClusterOptions {
  std::string name = "c1";
  int radis = 1;
  int fileServers = 3;
  int replicas = 3;                 // Of each container, as far as there are servers.
  bool secure = SecureByDefault();  // Tickets, sealed frames, and wire security for all files.
  bool remote = false;              // No file server counts as local, so no shared memory.
  uint64_t chunkSize = 256 << 20;   // Of the root directory; new entries inherit their parent's.
  int compressor = 0;               // Likewise: 0 for none, or FCT_LZF, FCT_LZ4, FCT_ZLIB.
  bool recordRequests = true;       // Benchmarks and long runs turn it off.
};

// What a test may choose of an entry's attributes; the rest is as a client would get it.
struct Attributes {
  std::optional<uint32_t> mode = {};  // 0666 for a file, 0777 for the others.
  std::optional<uint32_t> uid = {};   // The test's own.
  std::optional<uint32_t> gid = {};
  std::optional<uint64_t> size = {};  // Cuts a file, or extends it by a hole.
  std::optional<uint64_t> chunkSize = {};
  std::optional<int> compressor = {};
  std::optional<bool> wireSecurity = {};
  std::optional<uint64_t> atimeMillis = {};
  std::optional<uint64_t> mtimeMillis = {};
};

// An entry as the servers hold it.
struct Entry {
  Fid fid;
  int type = 0;  // A FileType.
  int subtype = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 0;
  uint64_t size = 0;
  uint64_t chunkSize = 0;
  int compressor = 0;
  bool wireSecurity = false;
  uint64_t atimeMillis = 0;
  uint64_t mtimeMillis = 0;
  std::string target;  // A symbolic link's text, or a volume link's volume.
};

struct VolumeOptions {
  std::string mountAt = {};     // Not mounted when empty.
  std::string mirrorOf = {};    // A mirror is read-only to clients, and starts empty.
  std::string topology = {};    // Of a mirror. Clients are at /rack0/client, server N in /rackN.
  uint64_t syncedAtMillis = 0;  // Of a mirror.
  uint64_t quotaMB = 0;
  int dataContainers = 3;  // Beside the root container; they take the chunks in turn.
  bool tiered = false;
};

struct Volume {
  uint32_t id = 0;
  Fid root;
  std::vector<uint32_t> containers;  // The root container first.
};

struct Snapshot {
  std::string name;
  uint32_t id = 0;
  uint32_t rootCid = 0;
};

// A column family as a table is made with it.
struct FamilyOptions {
  std::string name;
  int maxVersions = 1;
  int minVersions = 0;
  int64_t ttlSeconds = 0;  // 0 keeps cells for good.
  bool inMemory = false;
  int compression = 2;                       // A FileCompressionType: FCT_LZ4.
  std::optional<std::string> jsonPath = {};  // In a document table; the family's name by default.
};

struct TableOptions {
  bool json = false;
  bool stream = false;
  bool bulkLoad = false;
  bool clientCompression = false;
  std::vector<std::string> splitKeys = {};   // Ascending; a tablet begins at each.
  std::vector<FamilyOptions> families = {};  // Numbered from 1, after a document table's default.
};

// A tablet as the servers hold it.
struct Tablet {
  Fid fid;
  std::string start;
  std::string end;       // Empty for the last tablet.
  uint32_t prevCid = 0;  // The container of the tablet before it.
  size_t rows = 0;
};

// One segment or bucket that a tablet was offered, and what became of it.
struct Import {
  bool isBucket = false;
  int request = 0;  // Counted from 1 over all imports.
  Fid tablet;
  Fid file;
  std::string start;
  std::string end;
  int first = -1;  // The segment's first-of-the-load mark: -1 when absent, else its value.
  int64_t blocks = 0;
  int status = 0;
  uint64_t rows = 0;  // That it brought into the tablet.
};

struct User {
  std::string name = {};
  uint32_t uid = 0;
  std::vector<uint32_t> gids = {};
};

// Starts the cluster and points this process's VESK_HOME and VESK_TICKETFILE_LOCATION at it. The
// library reads tickets and security options once, so a secure cluster wants a test process of its
// own, as CTest gives it. The cluster ends with the object, or with the thread that made it.
//
// A path starts at the cluster's root or, written "volume:/path", at the root of that volume. It
// leads through volume links but not through symbolic links. Nothing here is a call that the
// servers record, and no permission is checked. Thread-safe; a mistake throws std::runtime_error.
class Cluster : public Servers {
 public:
  static constexpr char kRootVolume[] = "vesk.cluster.root";
  static constexpr char kZkConnectString[] = "zk1:5181,zk2:5181";
  static constexpr uint64_t kCapacityMB = 1 << 20;

  explicit Cluster(const ClusterOptions& options = {});
  // A further cluster, under another name, in the cluster list and ticket file of `first`.
  Cluster(const Cluster& first, const ClusterOptions& options);
  ~Cluster();

  // ---- How clients find it. ----

  const std::string& name() const { return options_.name; }
  bool secure() const { return options_.secure; }
  const TempDir& home() const { return *home_; }
  // The settings that give a ChildProcess this installation.
  std::vector<std::string> environment() const;
  // A client of a secure cluster must also read the cluster list, which alone says that it is one.
  std::vector<uint64_t> radiAddresses() const;
  // Replaces core-site.xml by one with these properties.
  void WriteCoreSite(const std::map<std::string, std::string>& properties) const;

  // ---- Servers. The faults and requests of the Cluster itself are those of all its servers. ----

  // RADI 0 starts as the master. The others answer EROFS to what needs the master.
  const ClusterServer& Radi(int index = 0) const { return radis_.at(index); }
  // Server 0 is the first master of the root container, and the nearest server to every client.
  const ClusterServer& FileServer(int index = 0) const { return fileServers_.at(index); }
  const std::vector<ClusterServer>& radis() const { return radis_; }
  const std::vector<ClusterServer>& fileServers() const { return fileServers_; }

  const ClusterServer& MasterOf(uint32_t cid) const;
  // The master of the container that holds a file's byte at `offset`, which must not be in a hole.
  const ClusterServer& MasterOf(std::string_view path, uint64_t offset = 0) const;
  // Gives a container to these file servers, the first as its master. The others answer ENODEV.
  void MoveContainer(uint32_t cid, const std::vector<int>& fileServers) const;
  void SetMasterRadi(int index) const;

  void ForgetRequests() const;
  // Releases every fault.
  void ClearFaults() const;
  // The most entries in one page of any listing: directories, keys, inodes, snapshots, containers.
  void SetPageLimit(int entries) const;

  // ---- Planting. Missing parents are made. ----

  // Does nothing but set `attributes` when the directory exists.
  Fid MakeDirectory(std::string_view path, const Attributes& attributes = {}) const;
  Fid MakeDirectoryInNewContainer(std::string_view path, const Attributes& attributes = {}) const;
  // Replaces the contents of a file that exists.
  Fid WriteFile(std::string_view path, std::string_view contents = {},
                const Attributes& attributes = {}) const;
  // Writes into a file that exists. Chunks that it skips stay holes.
  void WriteAt(std::string_view path, uint64_t offset, std::string_view bytes) const;
  // Empty files named `prefix` and a number from 0.
  void MakeFiles(std::string_view directory, int count, std::string_view prefix = "f") const;
  Fid MakeSymlink(std::string_view path, std::string_view target) const;
  // `linkType` is a VolLinkAttributeType. The volume need not exist.
  Fid MakeVolumeLink(std::string_view path, std::string_view volume, int linkType = 0,
                     bool hidden = false) const;
  // Its tablets take turns in two or more containers with different masters.
  Fid MakeTable(std::string_view path, const TableOptions& table = {},
                const Attributes& attributes = {}) const;
  // A stream with its four families, cut before its first message key. With `clientCompression`
  // its writers compress each family's document.
  Fid MakeStream(std::string_view path, bool autoCreate = false, int partitions = 1,
                 bool clientCompression = false) const;
  // Consumers not heard of for longer than this are dropped from their groups; 10 s at first.
  void SetListenerSilence(uint64_t millis) const;
  // While `moving`, the stream's coordinator answers its group's calls with ERANGE, as one moving
  // to another server does, and hears of no member.
  void SetCoordinatorMoving(std::string_view stream, bool moving) const;
  // The listener ids of the members of a stream's consumer group that follow `topic`.
  std::vector<std::string> GroupMembers(std::string_view stream, std::string_view group,
                                        std::string_view topic) const;
  // `keyType` is an FSKeyType. A scan includes its end key.
  Fid MakeKvStore(std::string_view path, int keyType) const;
  // The key of a store of numbers is given in decimal.
  void PutKey(std::string_view path, std::string_view key, std::string_view value) const;
  void SetAttributes(std::string_view path, const Attributes& attributes) const;
  void SetXAttr(std::string_view path, std::string_view name, std::string_view value) const;
  // Removes an entry with all below it, so that their fids go stale.
  void Remove(std::string_view path) const;
  // A file of a tiered volume no longer has local data.
  void Offload(std::string_view path) const;

  // ---- Tables, behind the back of their clients. A key picks the tablet that holds it. ----

  // In key order.
  std::vector<Tablet> TabletsOf(std::string_view table) const;
  // A new tablet takes the keys from `key` on, with their rows. Returns it.
  Tablet SplitTablet(std::string_view table, std::string_view key) const;
  // The tablet takes over the range and rows of the next one. Returns it.
  Tablet MergeTablets(std::string_view table, std::string_view key) const;
  // The tablet's keys and rows go to a new tablet in container `cid`. Returns that.
  Tablet MoveTablet(std::string_view table, std::string_view key, uint32_t cid) const;
  // Drops the table and makes it again, empty, with its schema and split keys. The old fids of the
  // table and its tablets go stale.
  Fid RecreateTable(std::string_view table) const;
  // Each row as the servers hold it: its key as one word, then its cells.
  std::vector<std::vector<std::string>> RowsOf(std::string_view table) const;
  // The key of each row, then each of its parts as stored, oldest first, as FAMILY:HEX.
  std::vector<std::vector<std::string>> RowBytesOf(std::string_view table) const;
  // The next `count` imports of segments (or buckets) answer `whole` for the whole request, or
  // else, for the segments in turn, the outcomes "STATUS" or "STATUS@SPLIT-KEY", the last for all
  // that follow, where a status 0 imports as usual. Further words: "results=N" cuts the reply's
  // list; "split-at=KEY" splits the tablet before the import; "unread" answers the outcomes without
  // reading the files.
  void ScriptImports(std::string_view kind, int count, int whole,
                     const std::vector<std::string>& outcomes = {}) const;
  // The partition start keys that the tablet holding `key` lists.
  void SetPartitions(std::string_view table, std::string_view key,
                     const std::vector<std::string>& starts) const;
  std::vector<Import> Imports() const;
  // Files made dangling and not yet adopted.
  std::vector<Fid> DanglingFiles() const;
  // A container without a master takes no table call and no update: ESRCH. The RADI names none.
  void SetWithoutMaster(uint32_t cid, bool without = true) const;

  Volume MakeVolume(std::string_view name, const VolumeOptions& options = {}) const;
  // For ResolveUserProc, which knows nobody else.
  void AddUser(const User& user) const;
  // Replaces this cluster's line of the user ticket file, and makes the file newer. The first
  // ticket is for the test's own user, and may impersonate. Without that right, every call counts
  // as the ticket's user, whatever its credentials say.
  void IssueTicket(const User& user, bool canImpersonate = true,
                   int64_t validSeconds = 86400) const;

  // ---- Inspecting. ----

  // Of the entry itself, also when it is a link; "/mount/." is the root of the mounted volume.
  std::optional<Entry> Find(std::string_view path) const;
  bool Exists(std::string_view path) const { return Find(path).has_value(); }
  Entry Stat(std::string_view path) const;
  Fid FidOf(std::string_view path) const { return Stat(path).fid; }
  std::string ReadFile(std::string_view path) const;
  // The names in a directory, sorted.
  std::vector<std::string> List(std::string_view path) const;
  // The fids of a file's chunks by index; a hole has the container 0.
  std::vector<Fid> ChunksOf(std::string_view path) const;
  Volume VolumeNamed(std::string_view name = kRootVolume) const;
  std::vector<Snapshot> SnapshotsOf(std::string_view volume = kRootVolume) const;

 private:
  Cluster(std::shared_ptr<TempDir> home, const ClusterOptions& options);

  const ClusterOptions options_;
  const std::shared_ptr<TempDir> home_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<Control> connection_;
  std::vector<ClusterServer> radis_;
  std::vector<ClusterServer> fileServers_;
};

}  // namespace vesk::fs::test
