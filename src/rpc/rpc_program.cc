/*
 * Supplies the default handling of a call, which is to trace it and reject it, for programs that
 * do not override it.
 */
#include "rpc/rpc_program.h"

#include "rpc/rpc_binding.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {

void RpcProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                std::span<const uint8_t> /*msg*/) {
  RPC_TRACE(1, "unrecognized program invoked: program %u, procedure %d\n", programId_, procedureId);
  binding->RejectCall(ctx);
}

void RpcProgram::RequestArrived(void* /*env*/, RpcBinding* binding, RpcCallContext* ctx,
                                uint16_t procedureId, std::span<const uint8_t> msg) {
  // A virtual call, so a program that overrides only the overload without `env` also serves calls
  // that arrive on Java threads.
  RequestArrived(binding, ctx, procedureId, msg);
}

}  // namespace vesk::fs
