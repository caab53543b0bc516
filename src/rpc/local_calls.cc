// Calls to a program of this process, which pass through no frame and no socket.

#include <cerrno>
#include <string>
#include <typeinfo>

#include "base/byte_reader.h"
#include "base/iov_cursor.h"
#include "base/messages.h"
#include "base/server_address.h"
#include "base/stats.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

// What both sides of a local call get when its reply cannot be handed over.
constexpr int kReplyNotSerialized = -1;
// Negative like the code above, so neither can be mistaken for an errno value such as EPROTO.
constexpr int kReplyNotParsed = -2;

// Gives `ctx` the data that its `localWA` holds. False when it is more than a frame could carry.
bool OfferData(std::span<const iovec> data, RpcCallContext* ctx) {
  // Nothing is copied here. The bytes stay in the sender's buffers until LocalGetData fetches
  // them, so those buffers must last until then.
  const size_t length = TotalLength(data);
  if (length > FrameLimits::MaxMsgPayloadLen) return false;
  ctx->dataLen = length;
  ctx->state = length > 0 ? RpcCallContext::WaitingForDataRead : RpcCallContext::HaveWholeMsg;
  return true;
}

// The two lists may be cut differently: sources of 3 and 5 bytes fill destinations of 4 and 4 as
// 3, then 1 and 4. The destination must have room for the whole source, since the cursor may not
// pass its end.
void Gather(std::span<const iovec> source, std::span<const iovec> destination) {
  IovCursor cursor(destination);
  for (const iovec& buffer : source) cursor.CopyIn(BytesOf(buffer));
}

bool FlattenMessage(const MessageLite& msg, RpcCallContext* ctx) {
  size_t length = msg.ByteSizeLong();
  if (length >= FrameLimits::MaxMsgLenExtended) {
    RPC_TRACE(0, "localrpc: msglen %zu too large\n", length);
    return false;
  }
  const std::span<uint8_t> body = ctx->tmpArea.Allocate(length);
  if (SerializeMessage(msg, body, &length) != 0) {
    RPC_TRACE(0, "localrpc: body serialize failed\n");
    return false;
  }
  ctx->msg = body;
  return true;
}

bool FlattenBuffers(std::span<const iovec> buffers, RpcCallContext* ctx) {
  const size_t length = TotalLength(buffers);
  if (length > FrameLimits::MaxMsgLenExtended) {
    RPC_TRACE(0, "localrpc: iov data len %zu too large\n", length);
    return false;
  }
  // Joins the pieces into one block owned by the context, because `msg` is a single span.
  const std::span<uint8_t> body = ctx->tmpArea.Allocate(length);
  const iovec destination = {body.data(), body.size()};
  Gather(buffers, {&destination, 1});
  ctx->msg = body;
  return true;
}

// Without a message, the call's buffers are the serialized message.
bool FlattenMsgIntoContext(const RpcWorkArea& call, RpcCallContext* ctx) {
  const bool flattened = call.requestMsg
                             ? FlattenMessage(*call.requestMsg, ctx) && OfferData(call.iov, ctx)
                             : FlattenBuffers(call.iov, ctx);
  // Nothing is sealed on this path, so both spans name the same bytes.
  ctx->decryptedMsg = ctx->msg;
  ctx->msgLen = ctx->msg.size();
  return flattened;
}

int HandOverBytes(std::span<const uint8_t> reply, const RpcWorkArea& call) {
  if (!call.replyMsg) {
    if (call.envCB) call.envCB(reply, call.envCBArg);
  } else if (ParseMessage(reply, call.replyMsg) != 0) {
    RPC_TRACE(0, "local reply: parse from IOV failed\n");
    return kReplyNotParsed;
  }
  return 0;
}

int HandOverMessage(const MessageLite& reply, const RpcWorkArea& call) {
  MessageLite* target = call.replyMsg;
  // Only an exact match of the dynamic types allows the direct copy; any other pair goes through
  // bytes. Clear is needed because merging appends to repeated fields: 2 old entries and 3 new
  // ones would make 5.
  if (target && typeid(*target) == typeid(reply)) {
    target->Clear();
    target->CheckTypeAndMergeFrom(reply);
    return 0;
  }
  std::string bytes;
  if (SerializeMessage(reply, &bytes) != 0) {
    RPC_TRACE(0, "******* local serialize failed\n");
    return kReplyNotSerialized;
  }
  return HandOverBytes(AsBytes(bytes), call);
}

// Gives the caller the reply's message, and `ctx` the reply's data. Returns the call's result.
int HandOverReply(const RpcWorkArea& reply, const RpcWorkArea& call, RpcCallContext* ctx) {
  // The context still has the length of the request's data. Without the reset, a reply that
  // returns early with 0 would look to LocalReply as if it had data to fetch.
  ctx->dataLen = 0;
  if (reply.programId == ReservedProgramId) return ENOSYS;
  // A lone buffer without any message is the serialized message itself. In every other case the
  // buffers are bulk data.
  if (!reply.responseMsg && reply.serializedMsg.empty() && reply.iov.size() == 1) {
    return HandOverBytes(BytesOf(reply.iov.front()), call);
  }
  if (!OfferData(reply.iov, ctx)) return EPROTO;
  if (ctx->dataLen > 0 && !(call.readsReplyData && call.replyMsg)) return EPROTO;
  return reply.responseMsg ? HandOverMessage(*reply.responseMsg, call)
                           : HandOverBytes(reply.serializedMsg, call);
}

}  // namespace

void RpcServer::LocalRequest(RpcBinding* binding, RpcWorkArea* iwa) {
  RpcCallContext* ctx = RpcCallContext::Alloc(iid_, serverId_);
  ctx->program = LookupProgram(iwa->programId);
  ctx->procedureId = iwa->procedureId;
  // An unknown program and a request that is too large both end the call with ENOSYS.
  if (!ctx->program || !FlattenMsgIntoContext(*iwa, ctx)) {
    ctx->Free();
    return RpcBinding::CallAllCBs(iwa, ENOSYS);
  }
  RPC_TRACE(1, ">LRpc %s %d.%d len:%u dlen:%u\n", FormatServerAddress(binding->GetPeer()).c_str(),
            iwa->programId, iwa->procedureId, ctx->msgLen, ctx->dataLen);
  // LocalReply and LocalGetData find the caller through this field, so it is set before the
  // dispatch.
  ctx->localWA = iwa;
  ++serverStats(iid_).rpc.localCallsRecd;
  DispatchNewCall(ctx, &binding->peer_.front());
}

void RpcServer::LocalReply(RpcBinding* binding, RpcCallContext* ctx, RpcWorkArea* rpcWA) {
  RpcWorkArea* iwa = ctx->localWA;
  RPC_TRACE(1, ">Lreply %s %d.%d\n", FormatServerAddress(binding->GetPeer()).c_str(),
            iwa->programId, iwa->procedureId);
  const int result = HandOverReply(*rpcWA, *iwa, ctx);
  // Only the caller's callbacks run now. The reply's work area stays open, because LocalGetData
  // copies from its buffers and completes it afterwards.
  if (result == 0 && ctx->dataLen > 0) {
    // The reply is done once the caller has read its data.
    ctx->localWA = rpcWA;
    iwa->context = ctx;
    iwa->moreToRead = ctx->dataLen;
    return RpcBinding::CallAllCBs(iwa, 0);
  }
  // The message has been handed over by now, so the context can go before both sides learn the
  // same result.
  ctx->Free();
  RpcBinding::CallAllCBs(iwa, result);
  RpcBinding::CallAllCBs(rpcWA, result);
}

// Serves both directions: `sender` is the call when a program reads a request's data, and the
// reply when the caller reads a reply's.
void RpcServer::LocalGetData(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  RpcWorkArea* sender = ctx->localWA;
  // Checked before the copy, which has no bounds of its own: 8192 bytes offered to 4096 bytes of
  // room give EPROTO, and nothing is copied.
  const int result = TotalLength(wa->iov) < ctx->dataLen ? EPROTO : 0;
  if (result == 0 && ctx->dataLen > 0) Gather(sender->iov, wa->iov);
  // Reading a reply's data ends the exchange. After a request's data the context and the call stay
  // open for LocalReply.
  if (sender->isReply_ || result != 0) {
    ctx->Free();
    RpcBinding::CallAllCBs(sender, result);
  }
  RpcBinding::CallAllCBs(wa, result);
}

}  // namespace vesk::fs
