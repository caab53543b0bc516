/*
 * Builds the table of clusters from the options, the list file and the addresses that callers
 * give. Each source ends as a line in the list file's format, which ParseAndAddCluster parses and
 * appends. Look-ups scan from the front, so the earliest of several matching entries wins, and the
 * first entry of all is the default. ReadChangedList later rereads the default list file when its
 * modification time differs, and adds the names that are still unknown.
 */
#include "cluster/client_conf.h"

#include <algorithm>
#include <cstring>

#include "base/errors.h"
#include "base/string_printf.h"
#include "base/text.h"
#include "cluster/client_tracing.h"
#include "cluster/cluster_uri.h"
#include "cluster/init_params.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxRadisPerCluster = 12;
constexpr size_t kHostListLimit = 1024;

bool IsEmpty(const char* text) { return !text || !*text; }

// The limit itself is refused: 1023 characters pass, 1024 do not.
bool IsTooLong(std::string_view hosts) {
  if (hosts.size() < kHostListLimit) return false;
  TRACE(LibHdfsFCClusterconf, Err, "Length of hosts string too large");
  return true;
}

// False, with errno set, when the list cannot be read.
bool ReadClusterList(const std::string& path, std::string* text) {
  const int err = ReadLocalFile(path, text);
  if (err == 0) return true;
  if (err == ENOENT) {
    TRACE(LibHdfsFCClusterconf, Warn, "File %s not found", path);
  } else {
    TRACE(LibHdfsFCClusterconf, Err, "error opening %s, err: %s", path, SystemErrorText(err));
  }
  // Set after the traces, which might change errno themselves.
  errno = err;
  return false;
}

// `text` points into the text given to ClusterLines, which must outlive it.
struct ClusterLine {
  int number;  // From 1.
  std::string_view text;
};

// The lines that are neither blank nor comments, without their indentation.
std::vector<ClusterLine> ClusterLines(std::string_view text) {
  std::vector<ClusterLine> lines;
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    // A last line without a newline ends at the end of the text.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Only spaces count as indentation. Skipped lines are still numbered: a comment, an empty line
    // and "  c1 h:1" give the single entry {3, "c1 h:1"}.
    const size_t first = line.find_first_not_of(' ');
    if (first != line.npos && line[first] != '#') lines.push_back({number, line.substr(first)});
  }
  return lines;
}

std::string_view NameOf(std::string_view line) { return line.substr(0, line.find(' ')); }

}  // namespace

FCClusterConfParser::FCClusterConfParser()
    : FCClusterConfParser(DefaultClusterConfPath(), /*initGT=*/true, /*parseConfOptions=*/true) {}

FCClusterConfParser::FCClusterConfParser(const std::string& clusterConfPath, bool initGT,
                                         bool parseConfOptions) {
  if (initGT) static_cast<void>(InitGT());  // The configuration is of use without a tracer too.
  // The options come first, so that the cluster they name becomes the default.
  if (parseConfOptions) ApplyOptions();

  std::string text;
  // Clusters from the options stay in the table, but initSuccess remains false and the local
  // address below is not added.
  if (!ReadClusterList(clusterConfPath, &text)) return;
  for (const ClusterLine& line : ClusterLines(text)) {
    ParseAndAddCluster(line.text, clusterConfPath, line.number);
  }
  // Added last, so it is the default only if nothing else has given an entry.
  AddCluster("127.0.0.1", kDefaultRadiPort);
  initSuccess = true;
}

// Takes no lock, so no other thread may still be using the object. One function releases the
// clients of all entries: the one last given to SetClient.
FCClusterConfParser::~FCClusterConfParser() {
  PutClientFunc* putClient = putClient_;
  for (; !clusterTable_.empty(); clusterTable_.pop_back()) {
    TulmClient* client = clusterTable_.back().GetClient();
    if (client && putClient) putClient(client);
  }
}

void FCClusterConfParser::ApplyOptions() {
  clientInitParams = std::make_unique<TulmClientInitParams>();
  TulmClientInitParams& params = *clientInitParams;
  for (const ConfProperty& property : ReadCoreSiteProperties()) {
    // Comes first, so that the special cases for empty values below override what it stored.
    Apply(property, &params);
    if (!property.value.empty()) {
      // The result is ignored: a value that is no veskfs URI simply adds no cluster.
      if (property.Is("fs.default.name")) ParseURI(property.value.c_str());
      if (property.Is("fs.vesk.trace")) SetClientTracing(property.value.c_str());
    } else if (property.Is("fs.vesk.threads")) {
      // Tests aggregateWrites as the properties read so far have left it, so the order of the
      // properties counts.
      if (!params.aggregateWrites) params.numWriters = kWritersWithoutAggregation;
    } else if (property.Is("fs.vesk.write.idleflush.timeout")) {
      params.idleFlusherEnabled = false;  // Here a missing number counts as 0.
    }
  }
}

// The pointer stays valid after the lock is released, because appending to a deque moves no
// element and entries are removed only by the destructor. `matches` runs under the lock and must
// not call a method that takes it.
template <typename Predicate>
FCClusterConfEntry* FCClusterConfParser::FindFirst(Predicate matches) {
  MutexLock lock(clusterTableMutex_);
  const auto entry = std::ranges::find_if(clusterTable_, matches);
  return entry == clusterTable_.end() ? nullptr : &*entry;
}

FCClusterConfEntry* FCClusterConfParser::GetDefaultClusterEntry() {
  MutexLock lock(clusterTableMutex_);
  return clusterTable_.empty() ? nullptr : &clusterTable_.front();
}

const char* FCClusterConfParser::GetDefaultClusterName() {
  const FCClusterConfEntry* entry = GetDefaultClusterEntry();
  return entry ? entry->name_.c_str() : nullptr;
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const char* cluster) {
  if (IsEmpty(cluster)) return nullptr;
  return FindFirst(
      [&](const ClusterConfEntry& entry) { return EqualsIgnoreCase(entry.name_, cluster); });
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const char* host, int port) {
  if (IsEmpty(host)) return nullptr;
  uint32_t ip;
  const bool dotted = ConvertIP(host, &ip);
  // One RADI must fit both port and host; a port from one and a name from another do not make a
  // match. `ip` is read only when ConvertIP has filled it.
  const auto fits = [&](const RADIHost& radi) {
    if (port != 0 && port != radi.port_) return false;
    return EqualsIgnoreCase(radi.host_, host) || (dotted && std::ranges::count(radi.ips_, ip) > 0);
  };
  return FindFirst(
      [&](const ClusterConfEntry& entry) { return std::ranges::any_of(entry.vec_, fits); });
}

FCClusterConfEntry* FCClusterConfParser::LookupVeskDBCluster(const char* hosts) {
  if (IsEmpty(hosts) || IsTooLong(hosts)) return nullptr;
  // The order of `hosts` decides, not that of the table: the first item with a match ends the
  // search.
  for (std::string_view item : SplitWords(hosts, ",")) {
    TRACE(LibHdfsFCClusterconf, Debug, "Token %s", item);
    const size_t colon = item.find(':');
    const std::string host(item.substr(0, colon));
    // An item without a port means the default port here, not the 0 that matches any.
    const int port = colon == item.npos ? kDefaultRadiPort : LeadingInt(item.substr(colon + 1));
    TRACE(LibHdfsFCClusterconf, Debug, "host: %s, port: %d", host, port);
    if (FCClusterConfEntry* entry = LookupCluster(host.c_str(), port)) return entry;
  }
  return nullptr;
}

FCClusterConfEntry* FCClusterConfParser::AddCluster(const char* host, int port) {
  if (IsEmpty(host)) return nullptr;
  // The first word is the cluster's name and the second its RADI: host "h" and port 5 give "h:5
  // h:5". An existing entry is not looked for, so a repeated call can append a second one.
  return ParseAndAddCluster(StringPrintf("%s:%d %s:%d", host, port, host, port));
}

FCClusterConfEntry* FCClusterConfParser::AddVeskDBCluster(const char* hosts) {
  if (IsEmpty(hosts)) return nullptr;
  TRACE(LibHdfsFCClusterconf, Debug, "Add %s", hosts);
  if (IsTooLong(hosts)) return nullptr;

  std::string line;
  for (std::string_view item : SplitWords(hosts, ",")) {
    TRACE(LibHdfsFCClusterconf, Debug, "token %s", item);
    // The first item serves as the name too. With P for the default port, "a,b:5" becomes "a a:P
    // b:5".
    if (line.empty()) line = item;
    line.append(" ").append(item);
    if (item.find(':') == item.npos) line += StringPrintf(":%d", kDefaultRadiPort);
  }
  // Checked again, because the repeated first item and the added ports make the line longer than
  // `hosts`.
  if (IsTooLong(line)) return nullptr;
  TRACE(LibHdfsFCClusterconf, Debug, "Line complete %s", line);
  return ParseAndAddCluster(line);
}

FCClusterConfEntry* FCClusterConfParser::ParseAndAddCluster(std::string_view line,
                                                            std::string_view source,
                                                            int lineNumber) {
  std::string wrong;
  std::optional<ClusterConfEntry> entry = ParseClusterLine(line, kMaxRadisPerCluster, &wrong);
  // A complaint does not rule out an entry, so a line can be traced here and still be added below.
  if (!wrong.empty()) TraceRefusedClusterLine(source.empty() ? line : source, lineNumber, wrong);
  if (!entry) return nullptr;
  // Locked only now, so that look-ups need not wait for the parsing.
  MutexLock lock(clusterTableMutex_);
  return &clusterTable_.emplace_back(std::move(*entry));
}

int FCClusterConfParser::ParseURI(const char* uri) {
  ClusterUri parsed;
  if (int err = ParseClusterUri(uri, &parsed)) return err;
  // An empty host adds nothing, and the result is 0 even when no entry came of it.
  AddCluster(parsed.host.c_str(), parsed.port);
  return 0;
}

std::vector<uint64_t> FCClusterConfParser::GetClusterHostPorts(const FCClusterConfEntry* cce) {
  return cce ? cce->HostPorts() : std::vector<uint64_t>();
}

// With a client given, `cce` must not be null.
void FCClusterConfParser::SetClient(FCClusterConfEntry* cce, TulmClient* clnt,
                                    PutClientFunc* putClient) {
  if (!clnt) return;
  putClient_ = putClient;
  cce->SetClient(clnt);
}

int FCClusterConfParser::ReadChangedList(size_t maxNames,
                                         std::optional<std::vector<std::string>>* names) {
  // Held to the end, so that two refreshes cannot both find a name unknown and add it twice.
  MutexLock lock(refreshMutex_);
  const std::string path = DefaultClusterConfPath();
  const std::optional<LocalFileTime> modified = LocalModificationTime(path);
  if (!modified) return -1;
  // lastModified_ starts unset, so the first call reads the file even if the constructor has done
  // so. A differing time counts as a change, even an earlier one.
  if (modified == lastModified_) return 0;
  TRACE(LibHdfsFCClusterconf, Debug, "File at %s has been modified ", path);
  std::string text;
  if (!ReadClusterList(path, &text)) return -1;
  // Stored only after a successful read, so a failed one is tried again by the next call.
  lastModified_ = modified;

  // Set even if no name follows, which tells a changed list without usable clusters from an
  // unchanged one.
  std::vector<std::string>& found = names->emplace();
  for (const ClusterLine& line : ClusterLines(text)) {
    if (found.size() == maxNames) break;
    std::string name(NameOf(line.text));
    // Looking the name up first keeps a known cluster from being appended again. Known and newly
    // added names are both reported; a line that gives no entry is left out.
    if (LookupCluster(name.c_str()) || ParseAndAddCluster(line.text, path, line.number)) {
      found.push_back(std::move(name));
    }
  }
  return 0;
}

int FCClusterConfParser::RefreshClusters() {
  std::optional<std::vector<std::string>> names;
  return ReadChangedList(SIZE_MAX, &names);
}

int FCClusterConfParser::GetClusters(char** list, int num, int* count) {
  if (!list || !count) {
    errno = EINVAL;
    return -1;
  }
  std::optional<std::vector<std::string>> names;
  // A negative `num` counts as 0; converted to size_t as it is, it would become a huge limit and
  // let the loop below run past `list`.
  if (ReadChangedList(std::max(num, 0), &names) != 0) return -1;
  if (!names) return 0;
  *count = 0;
  for (const std::string& name : *names) {
    // A name that cannot be copied is skipped without leaving a gap, so the first *count places
    // are filled.
    if (char* copy = strdup(name.c_str())) list[(*count)++] = copy;
  }
  return 0;
}

}  // namespace vesk::fs
