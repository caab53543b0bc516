/*
 * Collects this host's IPv4 addresses once, in the constructor, and answers lookups from the
 * stored lists. Interfaces that are down or carry the movable mark are skipped, and the rest are
 * kept in the order the system lists them until the limit is reached.
 */
#include "rpc/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "rpc/rpc_binding.h"
#include "rpc/rpc_trace.h"
#include "rpc/sockets.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxHostNameLen = 64;

// Marks the interface aliases whose addresses move from host to host.
constexpr std::string_view kMovableAliasMark = ":~m";

bool IsUsable(const ifaddrs& entry) {
  // An interface may have no address at all, so the pointer is tested before the family is read.
  return (entry.ifa_flags & IFF_UP) && entry.ifa_addr && entry.ifa_addr->sa_family == AF_INET &&
         std::string_view(entry.ifa_name).find(kMovableAliasMark) == std::string_view::npos;
}

std::vector<uint32_t> InterfaceAddresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    RpcTrace::SystemError("getifaddrs", errno);
    return {};
  }
  // Owns the list from here on, so it is freed on return.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(first, freeifaddrs);
  std::vector<uint32_t> ips;
  for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
    if (!IsUsable(*entry)) continue;
    ips.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
  }
  return ips;
}

}  // namespace

LocalAddresses::LocalAddresses(const std::vector<Subnet>& allowed, bool populateHostNames) {
  for (const uint32_t ip : InterfaceAddresses()) {
    if (ip_.size() == RpcBinding::MaxIps) break;
    // Loopback addresses are kept whatever `allowed` says, but count towards the limit: with two
    // of them, at most MaxIps - 2 others fit.
    if (IsLoopback(ip)) {
      ip_.push_back(ip);
    } else if (IpInGivenSubnets(ip, allowed)) {
      ip_.push_back(ip);
      external_.push_back(ip);
      if (populateHostNames) AddHostName(ip);
    }
  }
}

bool LocalAddresses::IsLocalIP(uint32_t ip) const {
  return std::ranges::find(ip_, ip) != ip_.end();
}

bool LocalAddresses::HostNameExists(std::string_view name) const {
  return std::ranges::find(hostnames_, name) != hostnames_.end();
}

void LocalAddresses::AddHostName(uint32_t ip) {
  const sockaddr_in address = MakeSocketAddress(ip, 0);
  char name[kMaxHostNameLen];
  // NI_NAMEREQD makes an address without a name fail instead of yielding its digits as text. Such
  // an address stays in the lists, and several addresses with one name add it once.
  const int err = getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), name,
                              sizeof(name), nullptr, 0, NI_NAMEREQD);
  if (err == 0 && !HostNameExists(name)) hostnames_.emplace_back(name);
}

}  // namespace vesk::fs
