// A server's address as one word: the IPv4 address in the high half and the port in the low half,
// both in host byte order.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::fs {

constexpr uint64_t MakeServerAddress(uint32_t ip, uint16_t port) {
  return uint64_t{ip} << 32 | port;
}
constexpr uint32_t IpOf(uint64_t address) { return static_cast<uint32_t>(address >> 32); }
constexpr uint16_t PortOf(uint64_t address) { return static_cast<uint16_t>(address); }

// "a.b.c.d"
std::string FormatIp(uint32_t ip);

// "a.b.c.d:port"
std::string FormatServerAddress(uint64_t address);

}  // namespace vesk::fs
