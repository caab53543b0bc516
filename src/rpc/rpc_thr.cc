// The blocking operations.

#include "rpc/rpc_thr.h"

#include <algorithm>
#include <new>

#include "base/clock.h"
#include "base/server_address.h"
#include "base/time_units.h"
#include "rpc/call_timer.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr_work_area.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

// StartRpc passes procedure ids on unchanged, so the flag declared in rpc_thr.h must be the same
// bit that the binding tests for.
static_assert(RpcThr::kDoNotTimeout == RpcBinding::kDoNotTimeout);

// What differs between a call with messages and one with bytes.
struct Call {
  uint16_t programId;
  uint16_t procedureId;
  const MessageLite* request = nullptr;
  MessageLite* response = nullptr;
  const RpcThr::RawReplyCallback* onRawReply = nullptr;
  uint64_t timeoutLimitMillis = UINT64_MAX;  // Set by the caller's CallDeadline.
};

// Runs on the RPC thread, from StartRpc. While the binding is not connected, a positive connect
// time-out replaces the general one: with settings of 5000 ms and 300 s, a call gets 5000 before
// the connection stands and 300 * 1000 = 300000 after.
uint64_t TimeoutMillis(const RpcBinding& binding) {
  const int connectTimeout = RpcBinding::connectTimeoutMillis_;
  if (connectTimeout > 0 && binding.connectState_ != ConnectState::Connected) return connectTimeout;
  return RpcBinding::timeoutSeconds_ * kMillisPerSecond;
}

// Without buffers the data is dropped and the call fails.
std::span<const iovec> ReplyBuffers(const BulkData& data, uint32_t bytesToRead) {
  try {
    return data.iovSetupCB ? data.iovSetupCB(bytesToRead) : data.reply;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Completes the call itself. A failure, or a reply without bulk data, wakes the caller at once.
// Otherwise a read starts on the same work area and its completion wakes the caller, so a failed
// read becomes the result of the whole call.
void ReplyReady(void* arg, int err) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  RpcWorkArea& rpc = wa->rpcWA;
  const uint32_t moreToRead = err ? 0 : rpc.moreToRead;
  if (wa->data->replyBytes) *wa->data->replyBytes = moreToRead;
  // A success proves that the request went out. Both outputs are written before Wakeup or GetData,
  // since `wa->data` belongs to the sleeping caller and GetData reuses `rpc`.
  if (wa->data->requestSent) *wa->data->requestSent = rpc.requestSent_ || err == 0;
  if (moreToRead == 0) {
    RpcThrWorkArea::Wakeup(wa, err);
    return;
  }
  if (RpcTrace::Enabled(1)) {
    RpcTrace::Plain("RPC: getdata: %s %d.%d mtr:%u\n",
                    FormatServerAddress(wa->binding->GetPeer()).c_str(), rpc.programId,
                    rpc.procedureId, moreToRead);
  }
  wa->binding->GetData(rpc.context, ReplyBuffers(*wa->data, moreToRead), RpcThrWorkArea::Wakeup, wa,
                       &rpc);
}

void DeliverRawReply(std::span<const uint8_t> reply, void* arg) {
  (*static_cast<Call*>(arg)->onRawReply)(reply);
}

// Runs on the RPC thread. The work area comes from a pool and keeps the values of its last use, so
// fields such as `replyMsg` and `envCB` are set even when they are null.
void StartRpc(RpcThrWorkArea* wa, Call* call) {
  RpcWorkArea& rpc = wa->rpcWA;
  rpc.programId = call->programId;
  rpc.procedureId = call->procedureId;
  rpc.requestMsg = call->request;
  rpc.iov = wa->data->request;
  rpc.replyMsg = call->response;
  rpc.envCB = call->onRawReply ? DeliverRawReply : nullptr;
  rpc.envCBArg = call;
  // A raw call does not read bulk data, so data behind its reply makes it fail with EPROTO.
  rpc.readsReplyData = call->response != nullptr;
  rpc.timeoutMillis_ = std::min(TimeoutMillis(*wa->binding), call->timeoutLimitMillis);
  rpc.doneCB_ = ReplyReady;
  rpc.cbarg_ = wa;
  rpc.srcCpuQid_ = GlobalDispatch::GetMyCpuQid();
  wa->binding->NewCall(&rpc);
}

// The time-out that ends a call by the caller's deadline: the timer may fire up to a tick after
// a time-out, so a tick is kept for that. 0 when too little is left to send the call.
uint64_t TimeoutLimitMillis(Deadline deadline) {
  if (deadline == Deadline::max()) return UINT64_MAX;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonotonicClock::now());
  // Clamped before the cast, as the negative rest of a past deadline would wrap to a huge limit.
  const auto limit = static_cast<uint64_t>(std::max<int64_t>(left.count(), 0));
  // If a tick were 100 ms, 250 ms left would give 150, and 199 would give 0.
  return limit >= 2 * CallTimer::kTickMillis ? limit - CallTimer::kTickMillis : 0;
}

int MakeCall(RpcBinding* binding, Call call, const BulkData& data) {
  // The deadline belongs to the calling thread, so it has to be taken here and not in StartRpc.
  // `call` and `data` stay valid for the RPC thread because this frame sleeps until Wakeup.
  call.timeoutLimitMillis = TimeoutLimitMillis(CallDeadline::OfThisThread());
  if (call.timeoutLimitMillis == 0) return ETIMEDOUT;
  const auto wa = RpcThrWorkArea::AllocateWorkArea(binding);
  wa->data = &data;
  return wa->ScheduleOnServerThreadAndWait([&](RpcThrWorkArea* self) { StartRpc(self, &call); });
}

template <typename Start>
int RunAndWait(RpcBinding* binding, Start start) {
  // The temporary pointer lives until the end of the statement, so the work area returns to the
  // pool only after the wait is over.
  return RpcThrWorkArea::AllocateWorkArea(binding)->ScheduleOnServerThreadAndWait(start);
}

}  // namespace

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const MessageLite& request, MessageLite* response, const BulkData& data) {
  return MakeCall(binding, {programId, procedureId, &request, response}, data);
}

int RpcThr::SendRequestWithIovSetupCB(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                                      const MessageLite& request, MessageLite* response,
                                      decltype(BulkData::iovSetupCB) iovSetupCB) {
  return SendRequest(binding, programId, procedureId, request, response,
                     {.iovSetupCB = std::move(iovSetupCB)});
}

int RpcThr::SendJavaRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                            std::span<const uint8_t> request, const RawReplyCallback& onReply) {
  const iovec message = {const_cast<uint8_t*>(request.data()), request.size()};
  return MakeCall(binding,
                  {.programId = programId, .procedureId = procedureId, .onRawReply = &onReply},
                  {.request = {&message, 1}});
}

int RpcThr::CloseBinding(RpcBinding* binding) {
  return RunAndWait(binding, [&](RpcThrWorkArea* wa) {
    binding->CloseBinding(RpcThrWorkArea::Wakeup, wa, &wa->rpcWA);
  });
}

int RpcThr::GetData(RpcBinding* binding, RpcCallContext* context, std::span<const iovec> buffers) {
  return RunAndWait(binding, [&](RpcThrWorkArea* wa) {
    binding->GetData(context, buffers, RpcThrWorkArea::Wakeup, wa, &wa->rpcWA);
  });
}

int RpcThr::SendReply(RpcBinding* binding, RpcCallContext* context, const MessageLite* reply,
                      std::span<const iovec> data) {
  return RunAndWait(binding, [&](RpcThrWorkArea* wa) {
    binding->SendReply(context, reply, data, RpcThrWorkArea::Wakeup, wa, &wa->rpcWA);
  });
}

int RpcThr::RejectCall(RpcBinding* binding, RpcCallContext* context) {
  return RunAndWait(binding, [&](RpcThrWorkArea* wa) {
    // RejectCall takes no completion callback, so the caller is woken by hand; the 0 says only
    // that the rejection was handed over.
    binding->RejectCall(context);
    RpcThrWorkArea::Wakeup(wa, 0);
  });
}

}  // namespace vesk::fs
