// How the caches obtain bindings, and name them in the log. The transport owns every binding and
// gives the same one for the same addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::fs {

class RpcBinding;
class Server;

// Null when no binding can be made.
RpcBinding* BindingTo(const std::string& clusterName, std::span<const uint32_t> ips, uint16_t port);
RpcBinding* BindingTo(const std::string& clusterName, uint64_t address);

// One binding for each port of the server. Ports beyond the fourth, and the addresses of a port
// beyond the twelfth, are ignored.
std::vector<RpcBinding*> BindingsTo(const std::string& clusterName, const Server& server);

// "a.b.c.d:port", all zeroes for a null binding.
std::string PeerText(RpcBinding* binding);

}  // namespace vesk::fs
