#include "rpc/subnet_list.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace vesk::fs {
namespace {

constexpr int kAddressBits = 32;
constexpr int kAddressParts = 4;

// Removes the text up to `separator`, and the separator, from `text`.
std::string_view TakeUntil(char separator, std::string_view& text) {
  const std::string_view token = text.substr(0, text.find(separator));
  text.remove_prefix(std::min(token.size() + 1, text.size()));
  return token;
}

std::optional<Subnet> ParseSubnet(std::string_view entry) {
  std::string_view dotted = TakeUntil('/', entry);
  const int length = LeadingInt(entry);
  if (length <= 0 || length > kAddressBits) return std::nullopt;

  uint32_t address = 0;
  for (int part = 0; part < kAddressParts; ++part) {
    address = (address << 8) + LeadingInt(TakeUntil('.', dotted));
  }
  const int shift = kAddressBits - length;
  if (address >> shift == 0) return std::nullopt;
  return Subnet{address >> shift, shift};
}

}  // namespace

std::vector<Subnet> ExtractSubnets(std::string_view text, size_t limit) {
  std::vector<Subnet> subnets;
  while (subnets.size() < limit) {
    const std::optional<Subnet> subnet = ParseSubnet(TakeUntil(',', text));
    if (!subnet) break;
    subnets.push_back(*subnet);
  }
  return subnets;
}

bool IpInGivenSubnets(uint32_t ip, const std::vector<Subnet>& subnets) {
  return subnets.empty() || std::ranges::any_of(subnets, [ip](const Subnet& subnet) {
           return ip >> subnet.shift == subnet.prefix;
         });
}

}  // namespace vesk::fs
