#include "cluster/cluster_conf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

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

bool ConvertIP(const char* ipaddr, uint32_t* ip) {
  uint32_t a, b, c, d;
  const bool dotted = sscanf(ipaddr, "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
  *ip = dotted ? a << 24 | b << 16 | c << 8 | d : 0;
  return dotted;
}

RADIHost::RADIHost(std::string_view radiInfo) {
  for (std::string_view item : SplitWords(radiInfo, ";")) {
    if (const uint32_t ip = ParseRadiInfo(item)) ips_.push_back(ip);
    if (ips_.size() == kMaxIps) break;
  }
}

uint32_t RADIHost::ParseRadiInfo(std::string_view item) {
  std::string_view name;
  if (const size_t comma = item.find(','); comma != item.npos) {
    name = item.substr(0, comma);
    item.remove_prefix(comma + 1);
  }
  const size_t colon = item.find(':');
  if (colon != item.npos) {
    if (const int port = LeadingInt(item.substr(colon + 1)); port > 0) port_ = port;
  }

  const std::string address(item.substr(0, colon));
  if (uint32_t ip; ConvertIP(address.c_str(), &ip)) {
    if (!name.empty()) host_ = name;
    return ip;
  }
  host_ = address;
  return ResolveName(address);
}

std::vector<uint64_t> ClusterConfEntry::HostPorts() const {
  std::vector<uint64_t> addresses;
  for (const RADIHost& radi : vec_) {
    for (uint32_t ip : radi.ips_) addresses.push_back(MakeServerAddress(ip, radi.port_));
  }
  return addresses;
}

std::optional<ClusterConfEntry> ParseClusterLine(std::string_view line, size_t maxRadis) {
  line = line.substr(0, line.find('\0'));  // Names go on to be used as C strings.
  const std::vector<std::string_view> fields = SplitWords(line, " ");
  if (fields.empty()) return std::nullopt;

  ClusterConfEntry entry = {.name_ = std::string(fields[0]), .vec_ = {}, .hash_ = HashOfLine(line)};
  for (std::string_view field : std::span(fields).subspan(1)) {
    if (field.find('=') != field.npos) {
      if (ParseClusterOptions(entry.name_.c_str(), std::string(field).c_str()) != 0) {
        return std::nullopt;
      }
    } else if (entry.vec_.size() < maxRadis) {
      if (RADIHost radi(field); !radi.ips_.empty()) entry.vec_.push_back(std::move(radi));
    }
  }
  if (entry.vec_.empty()) return std::nullopt;
  SetClusterConfParsingDone();
  return entry;
}

ClusterConfParser::ClusterConfParser(const char* confFile) {
  const std::string path = confFile ? confFile : DefaultClusterConfPath();
  if (int err = ReadLocalFile(path, &text_)) {
    TRACE_TEXT(LibHdfsFCClusterconf, Err,
               StringPrintf("error opening %s, err=%s", path.c_str(), SystemErrorText(err)));
    text_.clear();
  }
}

ClusterConfParser::ClusterConfParser(const char* confStr, int confStrSize) {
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
    if (line.starts_with('#')) continue;
    entry_ = ParseClusterLine(line, MaxRADIHosts);
    if (entry_) return &*entry_;
  }
  return nullptr;
}

const ClusterConfEntry* ClusterConfParser::FindEntry(std::string_view clusterName) {
  const std::string wanted(clusterName);  // It may be the name of the current entry.
  position_ = 0;
  while (const ClusterConfEntry* entry = GetNextEntry()) {
    if (EqualsIgnoreCase(entry->name_, wanted)) return entry;
  }
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  position_ = 0;
  const ClusterConfEntry* entry = GetNextEntry();
  return entry ? entry->name_.c_str() : nullptr;
}

}  // namespace vesk::fs
