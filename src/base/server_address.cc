#include "base/server_address.h"

#include "base/string_printf.h"

namespace vesk::fs {

std::string FormatIp(uint32_t ip) {
  return StringPrintf("%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xff, ip >> 8 & 0xff, ip & 0xff);
}

std::string FormatServerAddress(uint64_t address) {
  return FormatIp(IpOf(address)) + ':' + std::to_string(PortOf(address));
}

}  // namespace vesk::fs
