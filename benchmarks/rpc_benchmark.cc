// Blocking calls to a second process, against bare exchanges on one loopback connection.

#include <iostream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/slab.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_thr.h"
#include "rpcadminserver.pb.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vesk::fs::bench {
namespace {

// Runs its own executable again as a server and times blocking calls to it over one binding. The
// child exports a Responder, prints its port and waits on its standard input, while the parent
// reads the port, connects and compares. Replies come with or without a payload of 128 KiB, chosen
// by the procedure number.
constexpr uint16_t kProgram = 667;
enum Procedure : uint16_t { kSmallReply = 1, kLargeReply };
constexpr size_t kLargeReplySize = 128 << 10;
constexpr size_t kSmallFrameSize = 40;

// Answers on the RPC thread, as cheaply as the baseline's server does.
class Responder : public RpcProgram {
 public:
  Responder() : RpcProgram(kProgram) { reply_.set_status(0); }

  using RpcProgram::RequestArrived;
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      std::span<const uint8_t> /*msg*/) override {
    static constinit ISlab<RpcWorkArea> workAreas("Responder");
    const auto sent = [](void* wa, int) { workAreas.Get().Free(static_cast<RpcWorkArea*>(wa)); };
    RpcWorkArea* wa = workAreas.Get().Alloc();
    // A small reply passes a count of 0 buffers. The work area is freed in the callback, not here,
    // and the reply and its payload are members, so they outlast this call.
    binding->SendReply(ctx, &reply_, {&buffer_, procedureId == kLargeReply ? 1u : 0u}, sent, wa,
                       wa);
  }

 private:
  RpcTraceResponse reply_;
  std::string data_ = std::string(kLargeReplySize, 'x');
  // Points into data_, so it has to be declared after it.
  const iovec buffer_ = {data_.data(), data_.size()};
};

void Serve() {
  const int port = RpcThr::Initialize(0);
  VESK_CHECK(port > 0);
  // Exported before the port is printed, so the parent cannot call a program that is not there
  // yet.
  RpcServer::Find(0, 0)->ExportProgram(new Responder, GlobalDispatch::CpuQ_Rpc);
  std::cout << port << std::endl;
  std::cin.get();
}

Measurement Calls(RpcBinding* binding, int callers, Procedure procedure, double units) {
  // Shared with the returned measurement, which outlives this function; each caller has its own
  // string, so concurrent replies do not overwrite each other.
  auto buffers =
      std::make_shared<std::vector<std::string>>(callers, std::string(kLargeReplySize, 0));
  return RepeatingInThreads(callers, units, [=](int caller) {
    const iovec buffer = {(*buffers)[caller].data(), kLargeReplySize};
    RpcTraceResponse reply;
    VESK_CHECK(RpcThr::SendRequest(binding, kProgram, procedure, RpcTraceRequest(), &reply,
                                   {.reply = {&buffer, 1}}) == 0);
  });
}

void Measure() {
  test::ChildProcess server({"/proc/self/exe", "serve"});
  VESK_CHECK(RpcThr::Initialize(0) > 0);
  const uint32_t loopback[] = {0x7f000001};
  RpcBinding* binding = RpcBinding::GetBindingTo(loopback, std::stoi(server.ReadLine().value()));

  const Measurement small = LoopbackExchanges(kSmallFrameSize, kSmallFrameSize);
  Compare({"Smallest call, one caller / bare loopback TCP", "calls", 0.33},
          Calls(binding, 1, kSmallReply, 1), small);
  Compare({"Smallest call, 32 callers / bare loopback TCP", "calls", 0.9},
          Calls(binding, 32, kSmallReply, 1), small);
  // Both sides count only the payload, 131,072 bytes an exchange, and not the baseline's 40
  // further bytes each way.
  Compare({"128 KiB replies, 4 callers / bare loopback TCP", "B", 0.9},
          Calls(binding, 4, kLargeReply, kLargeReplySize),
          LoopbackExchanges(kSmallFrameSize, kSmallFrameSize + kLargeReplySize, kLargeReplySize));
}

}  // namespace
}  // namespace vesk::fs::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve") {
    vesk::fs::bench::Serve();
  } else {
    vesk::fs::bench::Measure();
  }
}
