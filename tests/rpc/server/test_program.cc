/*
 * Serves the test procedures: checks that the message parses, copies the request's text into the
 * reply, then does whatever step the procedure number picks before replying. Two semaphores,
 * shared by all calls on this object, let a test park one call, wait until it is parked and let it
 * go from another call.
 */
#include "test_program.h"

#include "base/clock_control.h"
#include "base/messages.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs::test {

RpcBinding* Bind(uint16_t port, std::initializer_list<uint32_t> ips, const char* clusterName) {
  return RpcBinding::GetBindingTo(ips, port,
                                  {.clusterName = clusterName, .isSecure = clusterName != nullptr});
}

void TestProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                 std::span<const uint8_t> msg) {
  TestRequest request;
  VESK_CHECK(ParseMessage(msg, &request) == 0);
  TestReply reply;
  reply.set_status(0);
  reply.set_text(request.text());
  std::string data;
  iovec buffer{};

  switch (procedureId) {
    case EchoProc:
      if (ctx->validCreds) reply.set_uid(ctx->creds.uid());
      reply.set_mayimpersonate(ctx->allowImpersonation);
      data.resize(ctx->dataLen);
      buffer = {data.data(), data.size()};
      // A failed GetData ends the call here, with no SendReply.
      if (!data.empty() && RpcThr::GetData(binding, ctx, {&buffer, 1}) != 0) return;
      break;
    case IgnoreDataProc:
      break;
    case HoldProc:
      // Signals before blocking, so a finished AwaitHeldProc means that a hold call has arrived.
      // Both semaphores are binary and so carry one hold at a time.
      held_.release();
      released_.acquire();
      break;
    case AwaitHeldProc:
      held_.acquire();
      break;
    case ReleaseProc:
      released_.release();
      break;
    case ForwardProc: {
      TestReply ignored;
      RpcBinding* target =
          Bind(request.port(), {request.ip()}, ctx->isSecure ? kSecureCluster : nullptr);
      reply.set_status(RpcThr::SendRequest(target, kTestProgram, EchoProc, request, &ignored));
      break;
    }
    case AdvanceClockProc:
      AdvanceClock(kTick);
      break;
    default:
      RpcThr::RejectCall(binding, ctx);
      return;
  }
  // Data goes back only if EchoProc received some; otherwise the iovec count is 0.
  RpcThr::SendReply(binding, ctx, &reply, {&buffer, data.empty() ? 0u : 1u});
}

}  // namespace vesk::fs::test
