#include "own_network.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/unique_fd.h"

namespace vesk::fs::test {
namespace {

bool Write(const char* path, const std::string& text) {
  return (std::ofstream(path) << text << std::flush).good();
}

std::string IdentityMap(unsigned id) {
  return std::to_string(id) + " " + std::to_string(id) + " 1";
}

bool EnterNamespace() {
  const std::string uidMap = IdentityMap(geteuid());
  const std::string gidMap = IdentityMap(getegid());
  return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && Write("/proc/self/uid_map", uidMap) &&
         Write("/proc/self/setgroups", "deny") && Write("/proc/self/gid_map", gidMap);
}

bool AddAddresses() {
  const UniqueFd sock(socket(AF_INET, SOCK_DGRAM, 0));
  ifreq request = {};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP;
  if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return false;
  for (int i = 0; i < OwnNetwork::kAddresses; ++i) {
    const sockaddr_in address{AF_INET, 0, {htonl(OwnNetwork::Address(i))}};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", i);
    std::memcpy(&request.ifr_addr, &address, sizeof(address));
    if (ioctl(sock.get(), SIOCSIFADDR, &request) != 0) return false;
  }
  return true;
}

}  // namespace

OwnNetwork::OwnNetwork() : entered_(EnterNamespace() && AddAddresses()) {}

}  // namespace vesk::fs::test
