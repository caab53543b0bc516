// How a complete request reaches its program.

#include <cinttypes>

#include "base/server_address.h"
#include "rpc/inline_dispatch.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

void IdentifyCaller(const RpcConnection& conn, RpcCallContext* ctx) {
  const RpcBinding& binding = *conn.binding_;
  const Ticket* ticket = binding.secure_ ? binding.ticketObtained_.get() : nullptr;
  ctx->validCreds = ticket && ticket->has_usercreds();
  if (ctx->validCreds) ctx->creds = ticket->usercreds();
  // The rights of a ticket go by the key that sealed it, whatever the binding was made for.
  if (!ctx->ticket) ctx->keyType = binding.ticket_.keyType();
  ctx->allowImpersonation = !binding.secure_ || binding.allowImpersonation_;
  ctx->peerInfo_ = MakeServerAddress(conn.ip_, binding.port_);
  ctx->natIp_ = binding.natIp_;
}

void DefaultNewCallDispatcher(void* arg, int /*err*/) {
  auto* ctx = static_cast<RpcCallContext*>(arg);
  ctx->program->RequestArrived(ctx->conn->binding_, ctx, ctx->procedureId, ctx->decryptedMsg);
}

}  // namespace

void RpcServer::DispatchNewCall(RpcCallContext* ctx, RpcConnection* conn) {
  ctx->conn = conn;
  IdentifyCaller(*conn, ctx);
  RpcProgram* program = ctx->program;
  RPC_TRACE(1, ">NewCall: %s c %p pro %p %u.%d e:%d seq:%" PRIu64 " len:%u\n",
            FormatServerAddress(ctx->peerInfo_).c_str(), static_cast<void*>(ctx),
            static_cast<void*>(program), program->programId_, ctx->procedureId, ctx->peerEpoch,
            ctx->sequenceNo, ctx->totalLen);
  if (program->dispatchFunc_) return program->dispatchFunc_(conn->binding_, ctx);
  RunOrPost(program->CpuQ(ctx->procedureId), DefaultNewCallDispatcher, ctx, 0, &ctx->globalWA);
}

}  // namespace vesk::fs
