#include "cluster/cluster_conf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/errors.h"
#include "base/install_root.h"
#include "base/local_file.h"
#include "base/server_address.h"
#include "base/string_printf.h"
#include "base/text.h"
#include "security/cluster_options.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The first IPv4 address of a host, or 0.
uint32_t ResolveName(const std::string& hostname) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hostname.c_str(), nullptr, &hints, &found) != 0) return 0;
  const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return ip;
}

uint32_t HashOfLine(std::string_view line) {
  uint32_t hash = 0;
  for (char c : line) hash = hash * 31 + static_cast<uint32_t>(static_cast<int8_t>(c));
  return hash;
}

}  // namespace

std::string DefaultClusterConfPath() { return InstallPath("conf/vesk-clusters.conf"); }

int TraceUnreadableClusterList() {
  const std::string path = DefaultClusterConfPath();
  if (access(path.c_str(), R_OK) == 0) return 0;
  const int err = errno;
  const char* home = getenv("VESK_HOME");
  TRACE_TEXT(LibHdfsFCClusterconf, Err,
             StringPrintf("Cannot read the cluster list %s: %s. It is conf/vesk-clusters.conf "
                          "below the installation root, %s",
                          path.c_str(), SystemErrorText(err),
                          home != nullptr ? StringPrintf("VESK_HOME=%s", home).c_str()
                                          : "/opt/vesk while VESK_HOME is unset"));
  return err;
}

namespace {

// A number of at most `maxDigits` decimal digits, and nothing else, up to `limit`.
bool ParseNumber(std::string_view text, size_t maxDigits, uint32_t limit, uint32_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  *value = number;
  return number <= limit;
}

// Labels of letters, digits, '-' and '_', none starting or ending with '-'. A last label that
// starts with a digit would be a mistyped address rather than a name.
bool IsHostName(std::string_view name) {
  constexpr size_t kMaxName = 253, kMaxLabel = 63;
  if (name.ends_with('.')) name.remove_suffix(1);  // A rooted name.
  if (name.empty() || name.size() > kMaxName) return false;
  std::string_view label;
  for (size_t start = 0; start <= name.size();) {
    const size_t dot = std::min(name.find('.', start), name.size());
    label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = dot + 1;
  }
  return !std::isdigit(static_cast<unsigned char>(label.front()));
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

bool ConvertIP(const char* ipaddr, uint32_t* ip) {
  *ip = 0;
  const std::vector<std::string_view> parts = SplitWords(ipaddr, ".");
  if (parts.size() != 4 || std::ranges::count(std::string_view(ipaddr), '.') != 3) return false;
  uint32_t address = 0;
  for (std::string_view part : parts) {
    uint32_t octet;
    if (!ParseNumber(part, 3, 255, &octet)) return false;
    address = address << 8 | octet;
  }
  *ip = address;
  return true;
}

std::optional<RADIHost> RADIHost::Parse(std::string_view radiInfo, std::string* wrong) {
  RADIHost radi;
  for (std::string_view item : SplitWords(radiInfo, ";")) {
    const std::optional<uint32_t> ip = radi.ParseRadiInfo(item, wrong);
    if (!ip) return std::nullopt;
    if (*ip != 0 && radi.ips_.size() < kMaxIps) radi.ips_.push_back(*ip);
  }
  return radi;
}

std::optional<uint32_t> RADIHost::ParseRadiInfo(std::string_view item, std::string* wrong) {
  const std::string_view whole = item;
  std::string_view name;
  if (const size_t comma = item.find(','); comma != item.npos) {
    name = item.substr(0, comma);
    item.remove_prefix(comma + 1);
  }
  const size_t colon = item.find(':');
  if (colon != item.npos) {
    uint32_t port;
    if (!ParseNumber(item.substr(colon + 1), 5, 65535, &port) || port == 0) {
      *wrong = Quoted(whole) + " has a port that is not a number from 1 to 65535";
      return std::nullopt;
    }
    port_ = static_cast<int>(port);
  }

  const std::string address(item.substr(0, colon));
  if (uint32_t ip; ConvertIP(address.c_str(), &ip)) {
    if (ip == 0) {
      *wrong = Quoted(whole) + " has the address 0.0.0.0, which names no host";
      return std::nullopt;
    }
    if (!name.empty()) host_ = name;
    return ip;
  }
  if (!IsHostName(address)) {
    *wrong = Quoted(whole) + " has " +
             (address.empty() ? std::string("no address")
                              : Quoted(address) +
                                    ", which is neither an IPv4 address of four numbers from 0 to "
                                    "255 nor a host name");
    return std::nullopt;
  }
  host_ = address;
  return ResolveName(address);  // A name that does not resolve now is left out.
}

void TraceRefusedClusterLine(std::string_view source, int lineNumber, std::string_view wrong) {
  TRACE_TEXT(LibHdfsFCClusterconf, Err,
             lineNumber > 0
                 ? StringPrintf("Cluster list %.*s, line %d is not used: %.*s",
                                static_cast<int>(source.size()), source.data(), lineNumber,
                                static_cast<int>(wrong.size()), wrong.data())
                 : StringPrintf("Cluster %.*s is not used: %.*s", static_cast<int>(source.size()),
                                source.data(), static_cast<int>(wrong.size()), wrong.data()));
}

std::vector<uint64_t> ClusterConfEntry::HostPorts() const {
  std::vector<uint64_t> addresses;
  for (const RADIHost& radi : vec_) {
    for (uint32_t ip : radi.ips_) addresses.push_back(MakeServerAddress(ip, radi.port_));
  }
  return addresses;
}

std::optional<ClusterConfEntry> ParseClusterLine(std::string_view line, size_t maxRadis,
                                                 std::string* wrong) {
  std::string ignored;
  if (!wrong) wrong = &ignored;
  wrong->clear();
  line = line.substr(0, line.find('\0'));  // Names go on to be used as C strings.
  const std::vector<std::string_view> fields = SplitWords(line, " ");
  if (fields.empty()) return std::nullopt;

  ClusterConfEntry entry = {.name_ = std::string(fields[0]), .vec_ = {}, .hash_ = HashOfLine(line)};
  for (std::string_view field : std::span(fields).subspan(1)) {
    if (field.find('=') != field.npos) {
      if (ParseClusterOptions(entry.name_.c_str(), std::string(field).c_str()) != 0) {
        *wrong = "the option " + Quoted(field) + " is refused";
        return std::nullopt;
      }
    } else if (entry.vec_.size() < maxRadis) {
      std::optional<RADIHost> radi = RADIHost::Parse(field, wrong);
      if (!radi) return std::nullopt;
      if (!radi->ips_.empty()) entry.vec_.push_back(std::move(*radi));
    }
  }
  if (entry.vec_.empty()) return std::nullopt;
  SetClusterConfParsingDone();
  return entry;
}

ClusterConfParser::ClusterConfParser(const char* confFile)
    : source_(confFile ? confFile : DefaultClusterConfPath()) {
  const std::string& path = source_;
  if (int err = ReadLocalFile(path, &text_)) {
    TRACE_TEXT(LibHdfsFCClusterconf, Err,
               StringPrintf("error opening %s, err=%s", path.c_str(), SystemErrorText(err)));
    text_.clear();
  }
}

ClusterConfParser::ClusterConfParser(const char* confStr, int confStrSize)
    : source_("given as text") {
  if (confStr && confStrSize > 0) {
    text_.assign(confStr, confStrSize);
  } else {
    TRACE_TEXT(LibHdfsFCClusterconf, Err, "Zero size string passed for configuration");
  }
}

const ClusterConfEntry* ClusterConfParser::GetNextEntry() {
  for (size_t end; (end = text_.find('\n', position_)) != text_.npos;) {
    const std::string_view line = std::string_view(text_).substr(position_, end - position_);
    position_ = end + 1;
    ++lineNumber_;
    if (line.starts_with('#')) continue;
    std::string wrong;
    entry_ = ParseClusterLine(line, MaxRADIHosts, &wrong);
    if (entry_) return &*entry_;
    if (!wrong.empty()) TraceRefusedClusterLine(source_, lineNumber_, wrong);
  }
  return nullptr;
}

const ClusterConfEntry* ClusterConfParser::FindEntry(std::string_view clusterName) {
  const std::string wanted(clusterName);  // It may be the name of the current entry.
  position_ = 0;
  lineNumber_ = 0;
  while (const ClusterConfEntry* entry = GetNextEntry()) {
    if (EqualsIgnoreCase(entry->name_, wanted)) return entry;
  }
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  position_ = 0;
  lineNumber_ = 0;
  const ClusterConfEntry* entry = GetNextEntry();
  return entry ? entry->name_.c_str() : nullptr;
}

}  // namespace vesk::fs
