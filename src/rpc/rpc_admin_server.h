#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/dispatch.h"
#include "rpc/rpc_program.h"

namespace vesk::fs {

class QueryBindingsResponse;
class RpcServer;
class RpcTraceResponse;

// The administration program, which every RPC server exports: an outside tool sets the trace level,
// lists the connections a page at a time, and bars an address. Only the process's own user or root
// may: a caller proves who it is by its ticket on a secure connection, or by owning the socket that
// calls over loopback. Anybody else is refused as unauthenticated, with a trace line.
//
// Runs on the main RPC thread of its instance.
class RpcAdminServer : public RpcProgram {
 public:
  static constexpr int MAX_CONNECTIONS_IN_PROTOBUF = 1000;

  explicit RpcAdminServer(RpcServer* server);
  ~RpcAdminServer() override;

  using RpcProgram::RequestArrived;
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      std::span<const uint8_t> msg) override;

  // Copies one page of a listing, and says whether and where another follows.
  static void CopyNumConnections(QueryBindingsResponse* dest, const QueryBindingsResponse& src,
                                 int start, int numConnections);

 private:
  // These two fill in the reply and return its status.
  int DoTraceLevelProc(std::span<const uint8_t> msg, RpcTraceResponse* reply);
  int QueryBindingsProc(std::span<const uint8_t> msg, QueryBindingsResponse* reply);
  static void RemoveBindingProc(RpcBinding* binding, RpcCallContext* ctx,
                                std::span<const uint8_t> msg);
  void TakeListing(uint32_t host);
  static void InvalidateQueryBindings(void* arg, int err);

  RpcServer* const rs_;
  // The listing whose pages are being handed out, until timerWA_ drops it. One at a time.
  std::unique_ptr<QueryBindingsResponse> bindingsIterator_;
  GlobalDispatchWA timerWA_;
};

}  // namespace vesk::fs
