#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::fs {

// An address lies in a subnet when, shifted right by `shift`, it equals `prefix`.
struct Subnet {
  uint32_t prefix;
  int shift;
};

// Reads at most `limit` entries of a list such as "10.1/16,192.168.0.0/24". The list ends at the
// first entry that has no valid length or whose prefix is 0.
std::vector<Subnet> ExtractSubnets(std::string_view text, size_t limit);

// An empty list admits every address.
bool IpInGivenSubnets(uint32_t ip, const std::vector<Subnet>& subnets);

}  // namespace vesk::fs
