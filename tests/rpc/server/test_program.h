#pragma once

#include <chrono>
#include <cstdint>
#include <semaphore>
#include <span>

#include "rpc/rpc_program.h"
#include "test_program.pb.h"

namespace vesk::fs::test {

inline constexpr uint16_t kTestProgram = 667;
inline constexpr char kSecureCluster[] = "secure.test";
inline constexpr std::chrono::milliseconds kTick{100};  // Of the call timer.

// The binding to `port` on the given addresses; a secure one if it has a cluster name.
RpcBinding* Bind(uint16_t port, std::initializer_list<uint32_t> ips = {0x7f000001},
                 const char* clusterName = nullptr);

// Serves TestProc on the facade's dispatch threads.
class TestProgram : public RpcProgram {
 public:
  TestProgram() : RpcProgram(kTestProgram) {}

  using RpcProgram::RequestArrived;
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      std::span<const uint8_t> msg) override;

 private:
  std::binary_semaphore held_{0}, released_{0};
};

}  // namespace vesk::fs::test
