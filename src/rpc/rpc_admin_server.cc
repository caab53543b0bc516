#include "rpc/rpc_admin_server.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/messages.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "rpc/peer_credentials.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"
#include "rpcadminserver.pb.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kListingLifeMillis = 2000;
constexpr int kAdministeredServer = 0;

// One call, from its arrival until its reply has been sent; then it deletes itself.
template <typename Response>
struct RpcAdminWA {
  RpcAdminWA(RpcBinding* binding, RpcCallContext* ctx) : binding(binding), ctx(ctx) {}

  static void Reply(void* arg, int status) {
    auto* wa = static_cast<RpcAdminWA*>(arg);
    wa->response.set_status(status);
    wa->binding->SendReply(wa->ctx, &wa->response, {}, ReplySent, wa, &wa->rpcWA);
  }
  static void ReplySent(void* arg, int /*err*/) { delete static_cast<RpcAdminWA*>(arg); }

  RpcBinding* const binding;
  RpcCallContext* const ctx;
  Response response;
  RpcWorkArea rpcWA;
};

// Who the caller has shown itself to be: the user of the ticket that authenticated a secure
// connection, or else the owner of the calling socket when it comes over loopback.
std::optional<uid_t> ProvenCaller(const RpcCallContext& ctx) {
  if (ctx.validCreds) return ctx.creds.uid();
  RpcConnection& conn = *ctx.conn;
  if (!conn.loopbackOwner_) conn.loopbackOwner_ = LoopbackPeerUid(conn.sock_);
  return conn.loopbackOwner_;
}

// Steering the RPC layer can silence or flood the trace and cut every call off, so only the
// process's own user or root may do it. A call from inside the process needs no proof.
bool MayAdminister(const RpcBinding& binding, const RpcCallContext& ctx, uint16_t procedureId) {
  if (ctx.localWA || binding.IsInProcess()) return true;
  const std::optional<uid_t> caller = ProvenCaller(ctx);
  if (caller && (*caller == geteuid() || *caller == 0)) return true;
  RPC_TRACE(0, "rpcadmin: refused proc %d from %s: %s\n", procedureId,
            FormatIp(ctx.conn->ip_).c_str(),
            caller ? "not this process's user" : "caller not authenticated");
  return false;
}

bool ParseRequest(const char* procedure, std::span<const uint8_t> msg, MessageLite* request) {
  if (ParseMessage(msg, request) == 0) return true;
  RPC_TRACE(1, "rpcadmin: Unable to parse %s proc request\n", procedure);
  return false;
}

// Tells bindings apart without showing where in memory they are.
uint64_t OpaqueId(const RpcBinding& binding) {
  static const uint64_t mask = Security::GenerateRandomNumber();
  return reinterpret_cast<uintptr_t>(&binding) ^ mask;
}

void Write2Protobuf(const RpcConnection& conn, QueryBindingsResponse* listing) {
  const RpcBinding& binding = *conn.binding_;
  RpcConnectionInfo* entry = listing->add_connections();
  entry->set_binding(OpaqueId(binding));
  entry->set_ip(static_cast<int32_t>(conn.ip_));
  entry->set_port(binding.port_);
  entry->set_sock(conn.sock_);
  entry->set_state(static_cast<int32_t>(conn.connectState_));
  entry->set_wkconnection(conn.wellKnownConnection_);
  entry->set_anon(binding.anon_);
  entry->set_onc(false);
  entry->set_writenotifyenabled(conn.writeNotifyEnabled_);
  entry->set_readnotifydisabled(conn.readNotifyDisabled_);
  entry->set_vmspliceenabled(conn.doVmSplice_);
}

// With a host, a connection to it stands for all the connections of its binding.
void ListIfWanted(const RpcConnection& conn, uint32_t host, QueryBindingsResponse* listing) {
  if (host == 0) {
    Write2Protobuf(conn, listing);
  } else if (conn.ip_ == host) {
    for (const RpcConnection& each : conn.binding_->connections()) Write2Protobuf(each, listing);
  }
}

void QueryBindings(RpcBindingInstance& rbi, uint32_t host, QueryBindingsResponse* listing) {
  for (const RpcConnection* conn : rbi.WellKnownConnections()) ListIfWanted(*conn, host, listing);
  for (const RpcConnection* conn : rbi.AllConnections()) {
    if (!conn->wellKnownConnection_ || conn->binding_->anon_) ListIfWanted(*conn, host, listing);
  }
}

}  // namespace

RpcAdminServer::RpcAdminServer(RpcServer* server)
    : RpcProgram(ProgramId::RpcAdminServer), rs_(server) {}

RpcAdminServer::~RpcAdminServer() = default;

void RpcAdminServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                    std::span<const uint8_t> msg) {
  const bool known = procedureId == TraceLevelProc || procedureId == QueryBindingProc ||
                     procedureId == RemoveIpFromBindingProc;
  if (known && !MayAdminister(*binding, *ctx, procedureId)) {
    binding->RejectCall(ctx, kRejectUnauthenticated, /*encryptMsg=*/false);
    return;
  }
  switch (procedureId) {
    case TraceLevelProc: {
      auto* wa = new RpcAdminWA<RpcTraceResponse>(binding, ctx);
      wa->Reply(wa, DoTraceLevelProc(msg, &wa->response));
      break;
    }
    case QueryBindingProc: {
      auto* wa = new RpcAdminWA<QueryBindingsResponse>(binding, ctx);
      wa->Reply(wa, QueryBindingsProc(msg, &wa->response));
      break;
    }
    case RemoveIpFromBindingProc:
      RemoveBindingProc(binding, ctx, msg);
      break;
    default:
      RPC_TRACE(0, "rpcadmin: Got a request for proc %d\n", procedureId);
      binding->RejectCall(ctx);
  }
}

int RpcAdminServer::DoTraceLevelProc(std::span<const uint8_t> msg, RpcTraceResponse* reply) {
  RpcTraceRequest request;
  if (!ParseRequest("trace level", msg, &request)) return EINVAL;
  if (request.level() >= 0) {
    RpcTrace::SetLevel(rs_->iid_, rs_->serverId_, request.level() & RpcTrace::kLevelMask);
  }
  reply->set_level(RpcTrace::Level(rs_->iid_, rs_->serverId_));
  return 0;
}

int RpcAdminServer::QueryBindingsProc(std::span<const uint8_t> msg, QueryBindingsResponse* reply) {
  QueryBindingsRequest request;
  if (!ParseRequest("query bindings", msg, &request)) return EINVAL;
  if (request.start() == 0) {
    if (bindingsIterator_) return EAGAIN;
    TakeListing(request.host());
  }
  if (request.start() < 0 || !bindingsIterator_) return EINVAL;
  CopyNumConnections(reply, *bindingsIterator_, request.start(), MAX_CONNECTIONS_IN_PROTOBUF);
  return 0;
}

void RpcAdminServer::TakeListing(uint32_t host) {
  bindingsIterator_ = std::make_unique<QueryBindingsResponse>();
  QueryBindings(RpcBindingInstance::Of(rs_->iid_, kAdministeredServer), host,
                bindingsIterator_.get());
  GlobalDispatch::AddTimed(kListingLifeMillis, InvalidateQueryBindings, this, 0, 0, &timerWA_);
}

void RpcAdminServer::InvalidateQueryBindings(void* arg, int /*err*/) {
  static_cast<RpcAdminServer*>(arg)->bindingsIterator_.reset();
}

void RpcAdminServer::CopyNumConnections(QueryBindingsResponse* dest,
                                        const QueryBindingsResponse& src, int start,
                                        int numConnections) {
  const int left = std::max(src.connections_size() - start, 0);
  for (int i = 0; i < std::min(left, numConnections); ++i) {
    *dest->add_connections() = src.connections(start + i);
  }
  dest->set_hasmore(left > numConnections);
  if (dest->hasmore()) dest->set_start(start + numConnections);
}

void RpcAdminServer::RemoveBindingProc(RpcBinding* binding, RpcCallContext* ctx,
                                       std::span<const uint8_t> msg) {
  using WorkArea = RpcAdminWA<RemoveBindingResponse>;
  auto* wa = new WorkArea(binding, ctx);
  RemoveBindingRequest request;
  if (!ParseRequest("remove binding", msg, &request)) {
    WorkArea::Reply(wa, EINVAL);
    return;
  }
  RPC_TRACE(0, "rpcadmin: remove connection to %s:0\n", FormatIp(request.host()).c_str());
  RpcBinding::RemoveConnFromBinding(request.host(), WorkArea::Reply, wa, &wa->rpcWA,
                                    kAdministeredServer);
}

}  // namespace vesk::fs
