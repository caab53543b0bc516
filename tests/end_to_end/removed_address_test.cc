// An address that the process's own user removes through the administration program is never used
// again, so the calls that only it could carry end instead of waiting for it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "end_to_end/hdfs_fixture.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "rpcadminserver.pb.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

class RemovedAddressTest : public HdfsTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    cluster_.WriteCoreSite(
        {{"fs.vesk.io.remoteonly", "true"}, {"fs.vesk.hardmount", GetParam() ? "true" : "false"}});
    cluster_.WriteFile("/f", "text");
    ASSERT_EQ(hdfsCreateDirectory(fs(), "/before"), 0);
  }

  // As an administration tool of the same user would, over loopback to the process's own port.
  static void RemoveLoopback() {
    RpcBinding* self = RpcBinding::GetBindingTo({&kLoopback, 1}, ListenPort());
    RemoveBindingRequest request;
    request.set_host(kLoopback);
    RemoveBindingResponse response;
    // The reply comes on a connection to the removed address, which is closed first.
    (void)RpcThr::SendRequest(self, ProgramId::RpcAdminServer, RemoveIpFromBindingProc, request,
                              &response);
  }
};

TEST_P(RemovedAddressTest, CallsEndOnceTheClustersAddressIsRemoved) {
  RemoveLoopback();
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"mkdir", [&] { return hdfsCreateDirectory(fs(), "/after") == 0; }},
      {"stat", [&] { return hdfsGetPathInfo(fs(), "/before") != nullptr; }},
      {"read", [&] { return Get("/f") == "text"; }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // A thread of its own, which a call that never ends does not keep the test waiting for.
    auto succeeded = std::make_shared<std::atomic<int>>(-1);
    std::thread([succeeded, call] { *succeeded = call(); }).detach();
    ASSERT_TRUE(WaitFor([&] { return *succeeded != -1; })) << "the call still waits";
    EXPECT_EQ(*succeeded, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, RemovedAddressTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Hard" : "Soft"; });

}  // namespace
}  // namespace vesk::fs::test
