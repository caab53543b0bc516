#include "rpc/subnet_list.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vesk::fs {
namespace {

constexpr uint32_t kAddressBits = 32;
constexpr int kAddressParts = 4;

// Removes the text up to `separator`, and the separator, from `text`.
std::string_view TakeUntil(char separator, std::string_view& text) {
  const std::string_view token = text.substr(0, text.find(separator));
  text.remove_prefix(std::min(token.size() + 1, text.size()));
  return token;
}

// The decimal number at the start of `text`, after any blanks; 0 when there is none.
uint32_t LeadingNumber(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<Subnet> ParseSubnet(std::string_view entry) {
  std::string_view dotted = TakeUntil('/', entry);
  const uint32_t length = LeadingNumber(entry);
  if (length == 0 || length > kAddressBits) return std::nullopt;

  uint32_t address = 0;
  for (int part = 0; part < kAddressParts; ++part) {
    address = (address << 8) + LeadingNumber(TakeUntil('.', dotted));
  }
  const int shift = static_cast<int>(kAddressBits - length);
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
