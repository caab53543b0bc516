/*
 * Makes 16-byte identifiers from two words, one hashed from the hardware address, the time and a
 * random number, the other holding the time itself. The text form prints those bytes in memory
 * order. The hash depends on nothing but its bytes and seed.
 */
#include "base/guid.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/clock.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace vesk::fs {
namespace {

constexpr size_t kInterfaceListBytes = 4096;
constexpr size_t kMacAddressSize = 6;
constexpr uint64_t kHashSeed = 0x7fffffff;
constexpr int kMicrosecondBits = 24;

uint64_t HashOfHostAndMoment() {
  // Holds 6 + 24 = 30 bytes, which the hash reads as three whole words and a tail of 6.
  std::array<uint8_t, kMacAddressSize + 3 * sizeof(uint64_t)> record = {};
  ByteWriter writer(record);
  // Without an interface the address stays zero, and the time and the random number must do.
  GetMACAddress(writer.Reserve(kMacAddressSize).data(), kMacAddressSize);
  const timeval now = WallTimeval();
  writer.WriteLe<int64_t>(now.tv_sec);
  writer.WriteLe<int64_t>(now.tv_usec);
  writer.WriteLe<uint64_t>(ThreadRandom()());
  return MurmurHash64A(record, kHashSeed);
}

}  // namespace

void GenerateGuid(GUID* guid) {
  guid->id64[0] = HashOfHostAndMoment();
  const timeval now = WallTimeval();
  // Microseconds stay below 1,000,000 and so fit in the 24 low bits: 1 second and 5 microseconds
  // give 16777216 + 5 = 16777221.
  guid->id64[1] = static_cast<uint64_t>(now.tv_sec) << kMicrosecondBits | now.tv_usec;
}

void GenerateGuidAsString(char* text) {
  GUID guid;
  GenerateGuid(&guid);
  const ByteSpan b = guid.id8();
  snprintf(text, kGuidTextSize,
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

int GetMACAddress(uint8_t* address, uint32_t size) {
  const UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return -1;

  std::array<ifreq, kInterfaceListBytes / sizeof(ifreq)> interfaces = {};
  ifconf list = {.ifc_len = sizeof interfaces};
  list.ifc_req = interfaces.data();
  if (ioctl(sock.get(), SIOCGIFCONF, &list) != 0) return 1;

  // The kernel has set ifc_len to the bytes it filled, so only those entries are visited.
  for (ifreq& request : std::span(interfaces).first(list.ifc_len / sizeof(ifreq))) {
    // The answers share one union in the request, so the flags must be tested before the next
    // ioctl overwrites them; the interface name lies outside it and serves both.
    if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) continue;
    if (request.ifr_flags & (IFF_LOOPBACK | IFF_SLAVE)) continue;
    if (ioctl(sock.get(), SIOCGIFHWADDR, &request) != 0) continue;
    const auto& found = request.ifr_hwaddr.sa_data;
    std::memcpy(address, found, std::min<size_t>(size, sizeof found));
    return 0;
  }
  return 1;
}

uint64_t MurmurHash64A(ByteSpan bytes, uint64_t seed) {
  constexpr uint64_t kMultiplier = 0xc6a4a7935bd1e995;
  // The shift binds tighter than the exclusive or, so this mixes the top 17 bits into the low
  // ones.
  const auto fold = [](uint64_t word) { return word ^ word >> 47; };

  uint64_t hash = seed ^ bytes.size() * kMultiplier;
  ByteReader reader(bytes);
  while (reader.remaining() >= sizeof(uint64_t)) {
    hash ^= fold(reader.ReadLe<uint64_t>() * kMultiplier) * kMultiplier;
    hash *= kMultiplier;
  }
  if (!reader.empty()) {
    // The 1 to 7 bytes left over go in lowest first: 01 02 is mixed in as 0x0201.
    for (int shift = 0; !reader.empty(); shift += 8) hash ^= uint64_t{reader.ReadByte()} << shift;
    hash *= kMultiplier;
  }
  return fold(fold(hash) * kMultiplier);
}

}  // namespace vesk::fs
