// The cluster list file: on each line a cluster's name, its RADIs and its security options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs {

inline constexpr int kDefaultRadiPort = 7222;

// conf/vesk-clusters.conf under the installation root.
std::string DefaultClusterConfPath();

// 0 when that list can be read. Otherwise traces, as the first failure of a call that needed it,
// which file was looked for and what VESK_HOME made of it, and returns the error (ENOENT when it
// is missing).
int TraceUnreadableClusterList();

// Whether the text begins with four dotted numbers; `ip` is their address in host order, or 0.
bool ConvertIP(const char* ipaddr, uint32_t* ip);

// One RADI, with all its addresses.
struct RADIHost {
  static constexpr size_t kMaxIps = 12;

  // Parses items of the form [name,]address[:port], separated by ";". Blocks while it resolves
  // host names, and leaves out those it cannot.
  explicit RADIHost(std::string_view radiInfo);

  std::string host_;           // Empty when only addresses were given.
  std::vector<uint32_t> ips_;  // IPv4, in host order.
  int port_ = kDefaultRadiPort;

 private:
  uint32_t ParseRadiInfo(std::string_view item);
};

struct ClusterConfEntry {
  // Every address of every RADI, each as the IPv4 address << 32, plus the port.
  std::vector<uint64_t> HostPorts() const;

  std::string name_;
  std::vector<RADIHost> vec_;  // Never empty, and each has an address.
  uint64_t hash_ = 0;          // Of the whole line.
};

// Parses one line, without its newline, and sets its security options. Nothing when it has no
// usable RADI or an option is refused.
std::optional<ClusterConfEntry> ParseClusterLine(std::string_view line, size_t maxRadis);

// Reads a cluster list one valid line at a time, setting the security options of each line that it
// passes. A last line without a newline is not read.
//
// For one thread. What it returns stays valid until its next read.
class ClusterConfParser {
 public:
  static constexpr size_t MaxRADIHosts = 128;

  // Null means the default file. One that cannot be read is reported and has no entries.
  explicit ClusterConfParser(const char* confFile = nullptr);
  ClusterConfParser(const char* confStr, int confStrSize);

  // Null at the end.
  const ClusterConfEntry* GetNextEntry();
  // The first entry of that name, ignoring case; or null.
  const ClusterConfEntry* FindEntry(std::string_view clusterName);
  // The name of the first entry, or null.
  const char* GetDefaultClusterName();

 private:
  std::string text_;
  size_t position_ = 0;
  std::optional<ClusterConfEntry> entry_;
};

}  // namespace vesk::fs
