#include "location/bindings.h"

#include <algorithm>

#include "base/server_address.h"
#include "common.pb.h"
#include "rpc/rpc_binding.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxPorts = 4;
constexpr size_t kMaxIpsPerPort = 12;

// The addresses at which a server listens on one port.
struct IPs {
  uint16_t port;
  std::vector<uint32_t> ip;
};

void AddAddress(std::vector<IPs>& groups, uint32_t host, uint16_t port) {
  if (port == 0) return;
  const auto group = std::ranges::find(groups, port, &IPs::port);
  if (group == groups.end()) {
    if (groups.size() < kMaxPorts) groups.push_back({port, {host}});
  } else if (group->ip.size() < kMaxIpsPerPort) {
    group->ip.push_back(host);
  }
}

std::vector<IPs> bucketIps(const Server& server) {
  std::vector<IPs> groups;
  for (const IPAddress& address : server.ips()) AddAddress(groups, address.host(), address.port());
  for (const auto port : server.secondaryports()) {
    for (const IPAddress& address : server.ips()) AddAddress(groups, address.host(), port);
  }
  return groups;
}

}  // namespace

RpcBinding* BindingTo(const std::string& clusterName, std::span<const uint32_t> ips,
                      uint16_t port) {
  return RpcBinding::GetBindingTo(ips, port, {.clusterName = clusterName.c_str()});
}

RpcBinding* BindingTo(const std::string& clusterName, uint64_t address) {
  const uint32_t ip = IpOf(address);
  return BindingTo(clusterName, {&ip, 1}, PortOf(address));
}

std::vector<RpcBinding*> BindingsTo(const std::string& clusterName, const Server& server) {
  std::vector<RpcBinding*> bindings;
  for (const IPs& group : bucketIps(server)) {
    if (RpcBinding* binding = BindingTo(clusterName, group.ip, group.port)) {
      bindings.push_back(binding);
    }
  }
  return bindings;
}

std::string PeerText(RpcBinding* binding) {
  return FormatServerAddress(binding != nullptr ? binding->GetPeer() : 0);
}

}  // namespace vesk::fs
