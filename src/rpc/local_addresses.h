#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rpc/subnet_list.h"

namespace vesk::fs {

constexpr bool IsLoopback(uint32_t ip) { return ip >> 24 == 127; }

// The first twelve IPv4 addresses of this host, in host order. Immutable once made.
class LocalAddresses {
 public:
  // Keeps the loopback addresses and those in `allowed`.
  LocalAddresses(const std::vector<Subnet>& allowed, bool populateHostNames);

  std::span<const uint32_t> all() const { return ip_; }
  // Those that peers can reach: all but the loopback addresses.
  std::span<const uint32_t> external() const { return external_; }
  const std::vector<std::string>& hostnames() const { return hostnames_; }

  bool IsLocalIP(uint32_t ip) const;
  bool HostNameExists(std::string_view name) const;

 private:
  void AddHostName(uint32_t ip);

  std::vector<uint32_t> ip_;
  std::vector<uint32_t> external_;
  std::vector<std::string> hostnames_;
};

}  // namespace vesk::fs
