/*
 * Lets tests run and steer a cluster played by a child process. A Cluster starts the child, waits
 * until it is ready and connects a Control to its state directory; from then on the methods turn
 * their arguments into the words of a command, send it and convert the rows of the reply. The
 * helpers at the top fix the word formats: a Fid is three numbers, a table key is escaped, and
 * attributes are name=value. Several clusters can share one home directory, which lives until the
 * last of them is gone.
 */
#include "cluster_fixture/cluster.h"

#include <algorithm>
#include <cstdlib>

#include "cluster_fixture/control.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

constexpr char kAllServers[] = "all";
constexpr char kTicketFile[] = "conf/userticket";

// Throws if the word does not begin with a number, so a malformed reply ends the test instead of
// passing as 0.
uint32_t ToUint32(const std::string& word) { return static_cast<uint32_t>(std::stoul(word)); }

// Looks only at the first three words, so it also takes longer rows that begin with a Fid, as
// ToTablet does.
Fid ToFid(const Row& row) { return {ToUint32(row[0]), ToUint32(row[1]), ToUint32(row[2])}; }

// A key as the stand-in takes it: bytes outside printable ASCII, and the backslash, as \xNN.
std::string EscapedKey(std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string word;
  for (const char c : key) {
    // Plain char may be signed. A byte from 0x80 up would then be negative, and the shift below
    // would index outside the digits.
    const auto byte = static_cast<unsigned char>(c);
    // The space is escaped as well, so "a b" becomes a\x20b. Escaping the backslash keeps the way
    // back unambiguous.
    if (byte > ' ' && byte < 0x7f && byte != '\\') {
      word += c;
    } else {
      // Always two digits: 0xe9 gives 14 and 9, hence \xe9, and UnescapedKey relies on that width.
      word += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
    }
  }
  return word;
}

// The inverse of EscapedKey. It expects its form: every backslash is followed by x and two hex
// digits.
std::string UnescapedKey(std::string_view word) {
  std::string key;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      key += word[i];
    } else {
      key += static_cast<char>(std::stoi(std::string(word.substr(i + 2, 2)), nullptr, 16));
      // With the loop's own step this passes the four characters of the escape.
      i += 3;
    }
  }
  return key;
}

// The row holds the Fid in words 0 to 2, the two escaped keys in 3 and 4, and two numbers behind
// them.
Tablet ToTablet(const Row& row) {
  return {ToFid(row), UnescapedKey(row[3]), UnescapedKey(row[4]), ToUint32(row[5]),
          std::stoul(row[6])};
}

std::vector<std::string> CommandLine(const std::string& home, const ClusterOptions& options) {
  std::vector<std::string> line = {BuildPath("bin/standin-cluster")};
  const auto add = [&](const char* flag, const auto& value) {
    line.insert(line.end(), {flag, Word(value)});
  };
  add("--home", home);
  add("--name", options.name);
  add("--radis", options.radis);
  add("--file-servers", options.fileServers);
  add("--replicas", options.replicas);
  // These flags take no value: their presence is the setting.
  if (options.secure) line.push_back("--secure");
  if (options.remote) line.push_back("--remote");
  if (options.recordRequests) line.push_back("--record");
  return line;
}

template <typename Value>
std::string Setting(const char* key, const Value& value) {
  return Word(key) + "=" + Word(value);
}

// Gives one name=value word for each attribute that is set. Those left out are not sent at all, so
// the command can tell them from a value of 0.
Row Settings(const Attributes& attributes) {
  Row settings;
  const auto add = [&](const char* key, const auto& value) {
    // Tests whether there is a value, not what it is: a uid of 0 is sent.
    if (value) settings.push_back(Setting(key, *value));
  };
  add("mode", attributes.mode);
  add("uid", attributes.uid);
  add("gid", attributes.gid);
  add("size", attributes.size);
  add("chunk-size", attributes.chunkSize);
  add("compressor", attributes.compressor);
  add("wire-security", attributes.wireSecurity);
  add("atime", attributes.atimeMillis);
  add("mtime", attributes.mtimeMillis);
  return settings;
}

template <typename Number>
Row Words(const std::vector<Number>& numbers) {
  Row words;
  for (Number number : numbers) words.push_back(Word(number));
  return words;
}

}  // namespace

// The presence of the variable decides: even 0 or an empty value turns security on.
bool SecureByDefault() { return getenv("VESK_TEST_SECURE") != nullptr; }

// Creates a home of its own and, once the child is running, points the environment of this process
// at it. A later cluster made this way redirects the environment again.
Cluster::Cluster(const ClusterOptions& options) : Cluster(std::make_shared<TempDir>(), options) {
  setenv("VESK_HOME", home_->path().c_str(), 1);
  setenv("VESK_TICKETFILE_LOCATION", home_->Path(kTicketFile).c_str(), 1);
}

// Joins the home of an existing cluster and leaves the environment alone. The state directory
// follows from home and name, so the two clusters need different names.
Cluster::Cluster(const Cluster& first, const ClusterOptions& options)
    : Cluster(first.home_, options) {}

// The base class starts with a null Control, because there is nothing to connect to before the
// child runs. Any use of control_ must therefore come after its assignment below.
Cluster::Cluster(std::shared_ptr<TempDir> home, const ClusterOptions& options)
    : Servers(nullptr, kAllServers), options_(options), home_(std::move(home)) {
  // Uses the member, since the parameter home has been moved from.
  process_ = std::make_unique<ChildProcess>(CommandLine(home_->path(), options));
  // Blocks until the child reports, so its state directory is not used before it is ready. Any
  // other first line, or none, is a failure.
  if (process_->ReadLine() != "ready") throw std::runtime_error("standin-cluster did not start");
  connection_ = std::make_unique<Control>(standin::StateDirectory(home_->path(), options.name));
  control_ = connection_.get();
  for (const Row& row : control_->Ask("servers")) {
    // The server's name decides the list, and each list keeps the order of the reply.
    auto& servers = row[0].starts_with("radi") ? radis_ : fileServers_;
    servers.emplace_back(*control_, row[0], std::stoull(row[1]));
  }
  SetAttributes("/", {.chunkSize = options.chunkSize, .compressor = options.compressor});
}

// Defined here, where ChildProcess and Control are complete types, as deleting them requires.
Cluster::~Cluster() = default;

// The same two settings that the first constructor makes, as NAME=value words. Clusters that share
// a home return the same ones.
std::vector<std::string> Cluster::environment() const {
  return {"VESK_HOME=" + home_->path(), "VESK_TICKETFILE_LOCATION=" + home_->Path(kTicketFile)};
}

std::vector<uint64_t> Cluster::radiAddresses() const {
  std::vector<uint64_t> addresses;
  for (const ClusterServer& radi : radis_) addresses.push_back(radi.address());
  return addresses;
}

void Cluster::WriteCoreSite(const std::map<std::string, std::string>& properties) const {
  Row settings;
  for (const auto& [name, value] : properties) settings.push_back(Setting(name.c_str(), value));
  control_->AskWith(settings, "core-site");
}

// The reply is a single word, the number of the file server, which FileServer turns into the
// object.
const ClusterServer& Cluster::MasterOf(uint32_t cid) const {
  return FileServer(std::stoi(control_->Ask("master", cid)[0][0]));
}

// Takes two requests: the first finds the Fid that holds this offset of the file, the second the
// master of its container.
const ClusterServer& Cluster::MasterOf(std::string_view path, uint64_t offset) const {
  return MasterOf(ToFid(control_->Ask("fid-at", path, offset)[0]).cid);
}

void Cluster::MoveContainer(uint32_t cid, const std::vector<int>& fileServers) const {
  control_->AskWith(Words(fileServers), "move-container", cid);
}

void Cluster::SetMasterRadi(int index) const { control_->Ask("master-radi", Radi(index).name()); }

void Cluster::ForgetRequests() const { control_->Ask("forget-requests"); }

void Cluster::ClearFaults() const { control_->Ask("clear-faults"); }

void Cluster::SetPageLimit(int entries) const { control_->Ask("page-limit", entries); }

Fid Cluster::MakeDirectory(std::string_view path, const Attributes& attributes) const {
  return ToFid(control_->AskWith(Settings(attributes), "mkdir", path)[0]);
}

Fid Cluster::MakeDirectoryInNewContainer(std::string_view path,
                                         const Attributes& attributes) const {
  return ToFid(control_->AskWith(Settings(attributes), "mkdir-apart", path)[0]);
}

Fid Cluster::WriteFile(std::string_view path, std::string_view contents,
                       const Attributes& attributes) const {
  return ToFid(control_->AskWith(Settings(attributes), "write", path, contents)[0]);
}

void Cluster::WriteAt(std::string_view path, uint64_t offset, std::string_view bytes) const {
  control_->Ask("write-at", path, offset, bytes);
}

void Cluster::MakeFiles(std::string_view directory, int count, std::string_view prefix) const {
  control_->Ask("files", directory, count, prefix);
}

Fid Cluster::MakeSymlink(std::string_view path, std::string_view target) const {
  return ToFid(control_->Ask("symlink", path, target)[0]);
}

Fid Cluster::MakeVolumeLink(std::string_view path, std::string_view volume, int linkType,
                            bool hidden) const {
  return ToFid(control_->Ask("volume-link", path, volume, linkType, hidden)[0]);
}

Fid Cluster::MakeTable(std::string_view path, const TableOptions& table,
                       const Attributes& attributes) const {
  Row settings = Settings(attributes);
  const auto add = [&](const char* key, bool value) {
    // A flag that is off is left out, whereas MakeStream sends 0 for it.
    if (value) settings.push_back(Setting(key, 1));
  };
  add("json", table.json);
  add("stream", table.stream);
  add("bulk-load", table.bulkLoad);
  add("client-compression", table.clientCompression);
  // Each split key is a setting of its own, escaped so that it can hold any bytes.
  for (const std::string& key : table.splitKeys) settings.push_back("split=" + EscapedKey(key));
  for (const FamilyOptions& family : table.families) {
    // Packs a family into one word with colons between its parts, as in
    // family=f:max-versions=3:min-versions=0 and so on. The name goes in unescaped.
    std::string text = "family=" + family.name + ":max-versions=" + Word(family.maxVersions) +
                       ":min-versions=" + Word(family.minVersions) +
                       ":ttl=" + Word(family.ttlSeconds) + ":in-memory=" + Word(family.inMemory) +
                       ":compression=" + Word(family.compression);
    // Appended last, and only for a family that has a path.
    if (family.jsonPath) text += ":path=" + *family.jsonPath;
    settings.push_back(text);
  }
  return ToFid(control_->AskWith(settings, "table", path)[0]);
}

Fid Cluster::MakeStream(std::string_view path, bool autoCreate, int partitions,
                        bool clientCompression) const {
  const Row settings = {Setting("auto-create", autoCreate ? 1 : 0),
                        Setting("partitions", partitions),
                        Setting("client-compression", clientCompression ? 1 : 0)};
  return ToFid(control_->AskWith(settings, "stream", path)[0]);
}

void Cluster::SetListenerSilence(uint64_t millis) const {
  (void)control_->Ask("listener-silence", millis);
}

void Cluster::SetCoordinatorMoving(std::string_view stream, bool moving) const {
  (void)control_->Ask("coordinator-moving", stream, moving ? 1 : 0);
}

std::vector<std::string> Cluster::GroupMembers(std::string_view stream, std::string_view group,
                                               std::string_view topic) const {
  std::vector<std::string> members;
  for (const Row& row : control_->Ask("group", stream, group)) {
    // A row with one word is a member without a topic and is passed over; reading row[1] there
    // would be out of bounds. A member with several rows for the topic is listed once for each.
    if (row.size() > 1 && row[1] == topic) members.push_back(row[0]);
  }
  return members;
}

std::vector<Tablet> Cluster::TabletsOf(std::string_view table) const {
  std::vector<Tablet> tablets;
  for (const Row& row : control_->Ask("tablets", table)) tablets.push_back(ToTablet(row));
  return tablets;
}

Tablet Cluster::SplitTablet(std::string_view table, std::string_view key) const {
  return ToTablet(control_->Ask("split-tablet", table, EscapedKey(key))[0]);
}

Tablet Cluster::MergeTablets(std::string_view table, std::string_view key) const {
  return ToTablet(control_->Ask("merge-tablets", table, EscapedKey(key))[0]);
}

Tablet Cluster::MoveTablet(std::string_view table, std::string_view key, uint32_t cid) const {
  return ToTablet(control_->Ask("move-tablet", table, EscapedKey(key), cid)[0]);
}

Fid Cluster::RecreateTable(std::string_view table) const {
  return ToFid(control_->Ask("recreate-table", table)[0]);
}

// Returns the words of the reply as they are: nothing is unescaped here, unlike the keys of
// TabletsOf.
std::vector<std::vector<std::string>> Cluster::RowsOf(std::string_view table) const {
  return control_->Ask("rows", table);
}

std::vector<std::vector<std::string>> Cluster::RowBytesOf(std::string_view table) const {
  return control_->Ask("row-bytes", table);
}

// Sends a list of outcomes for imports of one kind. An outcome may carry a key, which has to be
// escaped, while the word in front of it must stay readable.
void Cluster::ScriptImports(std::string_view kind, int count, int whole,
                            const std::vector<std::string>& outcomes) const {
  std::vector<std::string> words;
  for (const std::string& outcome : outcomes) {
    const size_t at = outcome.find('@');
    if (at == std::string::npos) {
      // "split-at=" is nine characters long, so substr(9) is the key: split-at=a b is sent as
      // split-at=a\x20b.
      words.push_back(outcome.starts_with("split-at=") ? "split-at=" + EscapedKey(outcome.substr(9))
                                                       : outcome);
    } else {
      // Keeps everything up to and including the first @ and escapes the rest: w@a b becomes
      // w@a\x20b.
      words.push_back(outcome.substr(0, at + 1) + EscapedKey(outcome.substr(at + 1)));
    }
  }
  control_->AskWith(words, "import-status", kind, count, whole);
}

void Cluster::SetPartitions(std::string_view table, std::string_view key,
                            const std::vector<std::string>& starts) const {
  std::vector<std::string> words;
  for (const std::string& start : starts) words.push_back(EscapedKey(start));
  control_->AskWith(words, "partitions", table, EscapedKey(key));
}

std::vector<Import> Cluster::Imports() const {
  std::vector<Import> imports;
  for (const Row& row : control_->Ask("imports")) {
    // Reads 14 words by position: two Fids at 2 to 4 and 5 to 7, escaped keys at 8 and 9. A "-" in
    // word 10 means that there is no such number and becomes -1.
    imports.push_back({
        .isBucket = row[0] == "bucket",
        .request = std::stoi(row[1]),
        .tablet = ToFid({row[2], row[3], row[4]}),
        .file = ToFid({row[5], row[6], row[7]}),
        .start = UnescapedKey(row[8]),
        .end = UnescapedKey(row[9]),
        .first = row[10] == "-" ? -1 : std::stoi(row[10]),
        .blocks = std::stoll(row[11]),
        .status = std::stoi(row[12]),
        .rows = std::stoull(row[13]),
    });
  }
  return imports;
}

std::vector<Fid> Cluster::DanglingFiles() const {
  std::vector<Fid> files;
  for (const Row& row : control_->Ask("dangling")) files.push_back(ToFid(row));
  return files;
}

void Cluster::SetWithoutMaster(uint32_t cid, bool without) const {
  control_->Ask("without-master", cid, without ? 1 : 0);
}

Fid Cluster::MakeKvStore(std::string_view path, int keyType) const {
  return ToFid(control_->Ask("kv-store", path, keyType)[0]);
}

void Cluster::PutKey(std::string_view path, std::string_view key, std::string_view value) const {
  control_->Ask("put-key", path, key, value);
}

void Cluster::SetAttributes(std::string_view path, const Attributes& attributes) const {
  control_->AskWith(Settings(attributes), "set", path);
}

void Cluster::SetXAttr(std::string_view path, std::string_view name, std::string_view value) const {
  control_->Ask("set-xattr", path, name, value);
}

void Cluster::Remove(std::string_view path) const { control_->Ask("remove", path); }

void Cluster::Offload(std::string_view path) const { control_->Ask("offload", path); }

// Sends every option, set or not, as name=value, then asks for the new volume by name to learn its
// ID, root and containers.
Volume Cluster::MakeVolume(std::string_view name, const VolumeOptions& options) const {
  control_->Ask("make-volume", name, Setting("mount-at", options.mountAt),
                Setting("mirror-of", options.mirrorOf), Setting("topology", options.topology),
                Setting("synced-at", options.syncedAtMillis), Setting("quota", options.quotaMB),
                Setting("containers", options.dataContainers), Setting("tiered", options.tiered));
  return VolumeNamed(name);
}

void Cluster::AddUser(const User& user) const {
  control_->AskWith(Words(user.gids), "user", user.name, user.uid);
}

void Cluster::IssueTicket(const User& user, bool canImpersonate, int64_t validSeconds) const {
  control_->AskWith(Words(user.gids), "ticket", canImpersonate, validSeconds, user.name, user.uid);
}

std::optional<Entry> Cluster::Find(std::string_view path) const {
  // An empty reply means that the path does not exist. Otherwise row 0 is the Fid and row 1 the 13
  // attributes, read by position.
  const Table found = control_->Ask("stat", path);
  if (found.empty()) return std::nullopt;
  const Row& row = found[1];
  return Entry{.fid = ToFid(found[0]),
               .type = std::stoi(row[0]),
               .subtype = std::stoi(row[1]),
               .mode = ToUint32(row[2]),
               .uid = ToUint32(row[3]),
               .gid = ToUint32(row[4]),
               .nlink = ToUint32(row[5]),
               .size = std::stoull(row[6]),
               .chunkSize = std::stoull(row[7]),
               .compressor = std::stoi(row[8]),
               .wireSecurity = row[9] == "1",
               .atimeMillis = std::stoull(row[10]),
               .mtimeMillis = std::stoull(row[11]),
               .target = row[12]};
}

// For paths that must exist: a missing one throws with its name, where Find returns nullopt.
Entry Cluster::Stat(std::string_view path) const {
  std::optional<Entry> entry = Find(path);
  if (!entry) throw std::runtime_error("the cluster has no " + std::string(path));
  return *entry;
}

std::string Cluster::ReadFile(std::string_view path) const {
  // The whole file comes back as one word. It is moved out of the temporary table, which spares a
  // copy of large contents.
  return std::move(control_->Ask("read", path)[0][0]);
}

std::vector<std::string> Cluster::List(std::string_view path) const {
  Row names = std::move(control_->Ask("list", path)[0]);
  // Sorted, so that tests can compare the names whatever order the cluster lists them in.
  std::ranges::sort(names);
  return names;
}

std::vector<Fid> Cluster::ChunksOf(std::string_view path) const {
  std::vector<Fid> chunks;
  for (const Row& row : control_->Ask("chunks", path)) chunks.push_back(ToFid(row));
  return chunks;
}

// Expects three rows: the ID, the root Fid, and the container IDs, of which there may be any
// number.
Volume Cluster::VolumeNamed(std::string_view name) const {
  const Table found = control_->Ask("volume", name);
  Volume volume = {.id = ToUint32(found[0][0]), .root = ToFid(found[1]), .containers = {}};
  for (const std::string& cid : found[2]) volume.containers.push_back(ToUint32(cid));
  return volume;
}

std::vector<Snapshot> Cluster::SnapshotsOf(std::string_view volume) const {
  std::vector<Snapshot> snapshots;
  for (const Row& row : control_->Ask("snapshots", volume)) {
    snapshots.push_back({.name = row[0], .id = ToUint32(row[1]), .rootCid = ToUint32(row[2])});
  }
  return snapshots;
}

}  // namespace vesk::fs::test
