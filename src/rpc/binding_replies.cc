// What the receiver of a frame can do with it: answer it, read its bulk data, or let it go.

#include <cerrno>
#include <cinttypes>
#include <utility>

#include "base/iov_cursor.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/server_address.h"
#include "base/slab.h"
#include "base/stats.h"
#include "base/time_units.h"
#include "rpc/frame_router.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

// The work areas of rejections, which any thread may send.
class RejectionPool {
 public:
  // Each work area taken here comes back through RejectedCall, which RejectCall installs as the
  // completion callback.
  static RpcWorkArea* Take() {
    RejectionPool& pool = Instance();
    MutexLock lock(pool.mutex_);
    return pool.avail_.Alloc();
  }

  // Takes the work area back whatever the outcome, since nobody waits to hear how a rejection
  // fared.
  static void RejectedCall(void* wa, int /*err*/) {
    RejectionPool& pool = Instance();
    MutexLock lock(pool.mutex_);
    pool.avail_.Free(static_cast<RpcWorkArea*>(wa));
  }

 private:
  static RejectionPool& Instance() {
    // Never destroyed, so a rejection that completes during process exit still finds its pool.
    static NoDestructor<RejectionPool> pool;
    return *pool;
  }

  Mutex mutex_;
  Slab<RpcWorkArea> avail_ GUARDED_BY(mutex_){"RpcWorkArea"};
};

// A reply carries either a message still to be serialized or bytes that already are; the callers
// leave the other one empty.
void DescribeReply(const RpcCallContext& ctx, const MessageLite* replyMsg,
                   std::span<const uint8_t> serializedMsg, std::span<const iovec> data,
                   RpcWorkArea* wa) {
  wa->programId = ctx.program->programId_;
  wa->procedureId = ctx.procedureId;
  wa->responseMsg = replyMsg;
  wa->serializedMsg = serializedMsg;
  wa->iov = data;
  // Only a wish at this point: FormatReply clears it when the binding is not secure.
  wa->encryptMsg_ = true;
}

uint64_t TimeoutMillis() {
  // The cast comes before the multiplication, so the product is formed in 64 bits.
  return static_cast<uint64_t>(RpcBinding::timeoutSeconds_) * kMillisPerSecond;
}

}  // namespace

// Replies.

void RpcBinding::SendReply(RpcCallContext* ctx, const MessageLite* replyMsg,
                           std::span<const iovec> data, CallbackFunc* replySent, void* arg,
                           RpcWorkArea* wa) {
  // Unless the binding is in process, the message is serialized later, in FormatReply on the
  // binding's queue, so replyMsg must outlive this call.
  Prepare(wa, replySent, arg);
  DescribeReply(*ctx, replyMsg, {}, data, wa);
  SendReplyInternal(ctx, wa);
}

void RpcBinding::SendSerializedReply(RpcCallContext* ctx, std::span<const uint8_t> serializedMsg,
                                     std::span<const iovec> data, CallbackFunc* replySent,
                                     void* arg, RpcWorkArea* wa) {
  Prepare(wa, replySent, arg);
  DescribeReply(*ctx, nullptr, serializedMsg, data, wa);
  SendReplyInternal(ctx, wa);
}

void RpcBinding::RejectCall(RpcCallContext* ctx) {
  RejectCall(ctx, kRejectUnserved, /*encryptMsg=*/true);
}

// The reason travels in the procedure id, under the reserved program id. The caller supplies no
// work area and gets no callback. With encryptMsg false, FormatReply looks for no key, so the
// rejection can go out even before there is a session key.
void RpcBinding::RejectCall(RpcCallContext* ctx, uint16_t reason, bool encryptMsg) {
  RpcWorkArea* wa = RejectionPool::Take();
  Prepare(wa, RejectionPool::RejectedCall, wa);
  wa->programId = ReservedProgramId;
  wa->procedureId = reason;
  wa->encryptMsg_ = encryptMsg;
  SendReplyInternal(ctx, wa);
}

void RpcBinding::SendReplyInternal(RpcCallContext* ctx, RpcWorkArea* wa) {
  // From here on the context belongs to the reply. NewReply lets it go, on success and on failure,
  // so the caller must not use it again.
  wa->context = ctx;
  wa->isReply_ = true;
  wa->isAuthRequest_ = false;
  wa->responseReceived_ = false;
  if (IsInProcess()) return RpcServer::LocalReply(this, ctx, wa);
  Post<&RpcBinding::NewReply>(wa);
}

void RpcBinding::NewReply(RpcWorkArea* wa) {
  // The epoch and the time-out flag are copied out because the context may be freed before they
  // are needed. Clearing the pointer keeps later steps from following it.
  RpcCallContext* ctx = std::exchange(wa->context, nullptr);
  const uint32_t callEpoch = ctx->bindingEpoch;
  const bool doNotTimeout = ctx->doNotTimeout;
  int err = callEpoch == epoch_ ? FormatReply(wa, *ctx) : ESTALE;
  ConsumeStaleOrFreeContext(ctx);

  // Reading on may have found the connection closed.
  if (err == 0 && connectState_ == ConnectState::Unusable) err = -ENOTCONN;
  // The epoch is compared a second time because letting go of the context can close the binding. A
  // reply to a call of epoch 7 then finds epoch 1, that of a closed binding, and fails with ESTALE
  // instead of being queued.
  if (err == 0 && (callEpoch != epoch_ || connectState_ == ConnectState::Disconnect)) err = ESTALE;
  if (err != 0) {
    // The work area may be gone after its callback, as RejectedCall shows by returning it to the
    // pool, so only the local err is used below.
    CallAllCBs(wa, err);
    if (err == -ETIME) CloseForExpiredTicket();
    return;
  }

  serverStats(iid_).rpc.bytesSent += wa->frame.size();
  wa->timeoutMillis_ = TimeoutMillis();
  rbi_.RememberWA(wa, doNotTimeout);
  // The frame is already formatted. ProcessConnected sees isReply_ and hands it to
  // XmitOnAnyConnection, rather than starting it as a new call.
  if (connectState_ == ConnectState::Connecting) return callQueue_.PushBack(wa);
  XmitOnAnyConnection(wa, /*enqueueAtHead=*/false);
}

int RpcBinding::FormatReply(RpcWorkArea* wa, const RpcCallContext& ctx) {
  wa->encryptMsg_ = wa->encryptMsg_ && secure_;
  wa->seqNo = ctx.sequenceNo;
  const Key* key = nullptr;
  if (wa->encryptMsg_) {
    const Key* userKey = ticketObtained_ ? &ticketObtained_->userkey() : nullptr;
    // The answer to an authentication request is sealed with the ticket's user key, since the
    // session key is only being agreed on in that exchange. All other sealed replies need the
    // session key, and a missing key of either kind gives ESTALE.
    key = ctx.isAuthRequest ? userKey : keys_.sessionKey();
    if (!key) return ESTALE;
  }
  const int err = FormatMsg(wa, {.doNotTimeout = ctx.doNotTimeout,
                                 .key = key,
                                 .callId = ctx.callId,
                                 .epoch = ctx.peerEpoch,
                                 .sequenceId = ctx.sequenceNo,
                                 .connId = ctx.connId,
                                 .msg = wa->responseMsg});
  if (RpcTrace::EnabledForCall(wa->programId, wa->procedureId)) {
    RpcTrace::Stamped("<Rpc %s %d.%d e:%d seq:%" PRIu64 " len:%zu\n",
                      FormatServerAddress(GetPeer()).c_str(), wa->programId, wa->procedureId,
                      ctx.peerEpoch, ctx.sequenceNo, wa->frame.size());
  }
  return err;
}

void RpcBinding::CloseForExpiredTicket() {
  // Traced before the close, because closing the last connection can run DeInit, which resets the
  // ticket the user id is read from.
  RPC_TRACE(1, "Closing the binding %s as ticket obtained for user %d got expired\n",
            FormatServerAddress(GetPeer()).c_str(),
            ticketObtained_ ? ticketObtained_->usercreds().uid() : 0);
  CloseAllConnections(ETIME);
}

// Bulk data.

uint32_t RpcBinding::GetGetdataLen(const RpcCallContext* ctx) { return ctx->dataLen; }

void RpcBinding::GetData(RpcCallContext* ctx, std::span<const iovec> buffers,
                         CallbackFunc* dataRecd, void* arg, RpcWorkArea* wa) {
  Prepare(wa, dataRecd, arg);
  wa->context = ctx;
  wa->iov = buffers;
  wa->moreToRead = 0;
  if (IsInProcess()) return RpcServer::LocalGetData(wa);
  // A caller already on this server's RPC queue needs no hop to it.
  if (wa->srcCpuQid_ == GlobalDispatch::GetRPCQid(serverId_)) return GetDataStart(wa);
  Post<&RpcBinding::GetDataStart>(wa);
}

void RpcBinding::GetDataStart(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  if (int err = CheckDataRead(*ctx, wa->iov)) {
    // A failed read also gives up the context, and any data still in the socket with it.
    ConsumeStaleOrFreeContext(ctx);
    return CallAllCBs(wa, err);
  }
  if (ctx->state == RpcCallContext::WaitingForDataRead) return ReadDataFromSocket(wa);

  VESK_CHECK(ctx->state == RpcCallContext::HaveWholeMsg);
  IovCursor(wa->iov).CopyIn(ctx->data);
  // A reply is finished once its data has been copied. A request's context stays, because
  // answering it still needs its call id, sequence number and connection id.
  if (!ctx->hdr.request()) ctx->Free();
  CallAllCBs(wa, 0);
}

// Returns 0, or why the data cannot be had.
int RpcBinding::CheckDataRead(const RpcCallContext& ctx, std::span<const iovec> buffers) const {
  if (ctx.state == RpcCallContext::CallFailed) {
    if (RpcTrace::Enabled(5)) {
      RpcTrace::Plain("ctx %p, state CallFailed, sock %d\n", static_cast<const void*>(&ctx),
                      ctx.sock);
    }
    return ENOTCONN;
  }
  const ConnectState state = connectState_;
  // Only data still in the socket depends on the connection. A message held whole in memory can be
  // read even after the binding has closed or moved to a new epoch.
  if (ctx.state == RpcCallContext::WaitingForDataRead &&
      (ctx.bindingEpoch != epoch_ || state != ConnectState::Connected)) {
    RPC_TRACE(5, "ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE\n",
              static_cast<const void*>(&ctx), ctx.bindingEpoch, epoch_, static_cast<int>(state));
    return ESTALE;
  }
  // The buffers may be larger than the data but not smaller: for 4096 bytes of data, 8192 bytes of
  // buffer pass and 4000 give EPROTO.
  return TotalLength(buffers) < ctx.dataLen ? EPROTO : 0;
}

void RpcBinding::ReadDataFromSocket(RpcWorkArea* wa) {
  const RpcCallContext& ctx = *wa->context;
  RPC_TRACE(3, "GetData: asking for %u\n", ctx.dataLen);
  wa->timeoutMillis_ = TimeoutMillis();
  rbi_.RememberWA(wa, ctx.doNotTimeout);
  // AbortCall uses state_ and conn to find a read in progress and unhook getdataWA_, so all three
  // are set before the read begins.
  wa->state_ = RpcWorkArea::InDataRead;
  wa->conn = ctx.conn;
  wa->conn->getdataWA_ = wa;
  server().RouterOf(ctx.sock)->ReadData(wa->iov);
}

// Letting go.

void RpcBinding::ReleaseResources(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg,
                                  RpcWorkArea* wa) {
  VESK_CHECK(!IsInProcess());
  Prepare(wa, cb, cbarg);
  wa->context = ctx;
  Post<&RpcBinding::ReleaseResourcesInternal>(wa);
}

void RpcBinding::ReleaseResourcesInternal(RpcWorkArea* wa) {
  // The epoch is read before the context is let go, which may free it. ESTALE only informs the
  // caller; the context is released either way.
  const int err = wa->context->bindingEpoch == epoch_ ? 0 : ESTALE;
  ConsumeStaleOrFreeContext(wa->context);
  CallAllCBs(wa, err);
}

void RpcBinding::ConsumeStaleOrFreeContext(RpcCallContext* ctx) {
  // A read in progress still uses the context, so it must not be let go now.
  VESK_CHECK(ctx->state != RpcCallContext::InitiatedDataRead);
  if (ctx->state != RpcCallContext::WaitingForDataRead) return ctx->Free();
  // The bulk data still lies in the socket ahead of the next frame and has to be skipped, or the
  // router would take it for a frame header.
  server().RouterOf(ctx->sock)->DropData();
}

}  // namespace vesk::fs
