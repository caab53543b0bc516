// What the tests of whom a call acts as share: the users they name, where a cluster answers, and
// the grant that lets the process act for others on a cluster that is not secure.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cluster_fixture/cluster.h"
#include "support/temp_dir.h"
#include "hdfs.h"

namespace vesk::fs::test {

constexpr uid_t kDaemon = 1;
constexpr uid_t kBin = 2;

inline std::string ProcessUserName() { return getpwuid(getuid())->pw_name; }
inline uid_t Nobody() { return getpwnam("nobody")->pw_uid; }

inline std::string HostOf(const Cluster& cluster) {
  const uint64_t address = cluster.Radi().address();
  return std::to_string(address >> 56 & 0xff) + "." + std::to_string(address >> 48 & 0xff) + "." +
         std::to_string(address >> 40 & 0xff) + "." + std::to_string(address >> 32 & 0xff);
}
inline tPort PortOf(const Cluster& cluster) { return cluster.Radi().address() & 0xffff; }
inline std::string QuorumOf(const Cluster& cluster) {
  return HostOf(cluster) + ":" + std::to_string(PortOf(cluster));
}

// Lets the process user act for others on a cluster that is not secure. Clients decide when they
// are made, and look again at a use five minutes after their last look.
inline std::filesystem::path Grant(const Cluster& cluster) {
  const std::filesystem::path grant = cluster.home().Write("conf/proxy/" + ProcessUserName(), "");
  std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
  setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
  return grant;
}

}  // namespace vesk::fs::test
