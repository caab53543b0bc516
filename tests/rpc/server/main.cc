// The second process of the transport's tests: rpc-test-server PORT [secure]
//
// Prints its port, then serves until its input ends. A secure one has the keys of SecureHome. It
// obeys the lines "blacklist UID" and "pardon UID", and answers each with "ok".

#include <iostream>
#include <string>

#include "base/clock.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "support/secure_home.h"
#include "test_program.h"

namespace vesk::fs::test {
namespace {

constexpr int kDispatchThreads = 8;

const char* JoinSecureCluster() {
  SecureHome::InstallServerKey(ServerKey);
  SecureHome::InstallServerKey(ClusterKey);
  VESK_CHECK(ParseClusterOptions(kSecureCluster, "secure=true") == 0);
  SetClusterConfParsingDone();
  return kSecureCluster;
}

void ObeyCommands() {
  std::string command;
  uint32_t uid;
  while (std::cin >> command >> uid) {
    const uint64_t now = WallMillis();
    if (command == "blacklist") {
      RpcBinding::BlacklistUsersAndCloseConnections({&uid, 1}, {&now, 1}, false, 0);
    } else {
      RpcBinding::RemoveFromBlacklist({&uid, 1}, 0);
    }
    std::cout << "ok" << std::endl;
  }
}

}  // namespace
}  // namespace vesk::fs::test

int main(int argc, char** argv) {
  using namespace vesk::fs;
  const char* cluster = argc > 2 ? test::JoinSecureCluster() : nullptr;
  RpcProgram* const programs[] = {new test::TestProgram};
  const int port =
      RpcThr::Initialize(std::stoi(argv[1]), cluster, test::kDispatchThreads, programs);
  std::cout << port << std::endl;
  test::ObeyCommands();
}
