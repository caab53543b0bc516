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

// Whether the text is four dotted numbers from 0 to 255 and nothing more; `ip` is their address in
// host order, or 0.
bool ConvertIP(const char* ipaddr, uint32_t* ip);

// One RADI, with all its addresses.
struct RADIHost {
  static constexpr size_t kMaxIps = 12;

  // Parses items of the form [name,]address[:port], separated by ";", where the address is four
  // numbers from 0 to 255 or a host name and the port a number from 1 to 65535, the last one given
  // counting. Nothing, and in `wrong` which item is wrong and how, when an item is not all of that.
  // Blocks while it resolves host names, and leaves out those it cannot.
  static std::optional<RADIHost> Parse(std::string_view radiInfo, std::string* wrong);

  std::string host_;           // Empty when only addresses were given.
  std::vector<uint32_t> ips_;  // IPv4, in host order.
  int port_ = kDefaultRadiPort;

 private:
  // The address, 0 for a name that does not resolve, or nothing when the item is wrong.
  std::optional<uint32_t> ParseRadiInfo(std::string_view item, std::string* wrong);
};

struct ClusterConfEntry {
  // Every address of every RADI, each as the IPv4 address << 32, plus the port.
  std::vector<uint64_t> HostPorts() const;

  std::string name_;
  std::vector<RADIHost> vec_;  // Never empty, and each has an address.
  uint64_t hash_ = 0;          // Of the whole line.
};

// Parses one line, without its newline, and sets its security options. Nothing when it has no
// usable RADI, or when a RADI or an option cannot be taken whole: the line is then refused as a
// whole, so that no typo sends a ticket to another host, and `wrong` (may be null) says why.
std::optional<ClusterConfEntry> ParseClusterLine(std::string_view line, size_t maxRadis,
                                                 std::string* wrong = nullptr);
// Traces that a line (1 on) of `source` is not used, and why; with line 0, a cluster that a caller
// described.
void TraceRefusedClusterLine(std::string_view source, int lineNumber, std::string_view wrong);

// Reads a cluster list one valid line at a time, setting the security options of each line that it
// passes and tracing each line that it refuses. A last line without a newline is not read.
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
  std::string source_;  // The file's path, or what stands for it in traces.
  std::string text_;
  size_t position_ = 0;
  int lineNumber_ = 0;  // Of the line last read.
  std::optional<ClusterConfEntry> entry_;
};

}  // namespace vesk::fs
