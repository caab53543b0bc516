/*
 * Feeds one socket's bytes to a FrameReader and acts on what it cuts out of them. DataArrived runs
 * the reader, which calls back for bytes, for a verdict on each header and for the handling of the
 * whole message. FrameArrived has Admit check the frame, then dispatches a request or matches a
 * reply to its call by callId. Bulk data stays on the socket until ReadData supplies buffers, and
 * DataRead then completes the waiting work area. A callback may close the socket in mid-run, so
 * later steps ask the reader for its state first.
 */
#include "rpc/frame_router.h"

#include <netinet/tcp.h>

#include <cerrno>
#include <cinttypes>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/messages.h"
#include "base/server_address.h"
#include "base/stats.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"
#include "rpc/sockets.h"

namespace vesk::fs {
namespace {

// What the statistics count for a frame's prefix.
constexpr uint32_t kCountedPrefixSize = 13;

uint16_t ProgramIdOf(const RpcCallContext& ctx) { return ProgramOf(ctx.hdr.program_proc()); }

// A rejection is a reply under the reserved program id, and its procedure number then holds the
// reason. A request with that id is not one.
bool IsRejection(const RpcCallContext& ctx) {
  return !ctx.hdr.request() && ProgramIdOf(ctx) == ReservedProgramId;
}

void TakeHeaderFields(RpcCallContext* ctx) {
  const RpcHeader& hdr = ctx->hdr;
  ctx->procedureId = ProcedureOf(hdr.program_proc());
  ctx->doNotTimeout = hdr.donottimeout();
  ctx->sequenceNo = hdr.sequence();
  ctx->callId = hdr.callid();
  ctx->connId = hdr.connid();
  ctx->peerEpoch = hdr.epoch();
}

// A secure binding takes only sealed frames, and rejections; any other takes only plain frames.
bool SealingSuitsBinding(const RpcCallContext& ctx, const RpcBinding& binding) {
  // A plain rejection passes on a secure binding, but a sealed frame on a plain binding fails both
  // tests, even if it is a rejection.
  if (ctx.msgEncrypted == binding.secure_ || (binding.secure_ && IsRejection(ctx))) return true;
  const std::string peer = FormatServerAddress(binding.GetPeer());
  if (ctx.msgEncrypted) {
    RPC_TRACE(0, "Received encrypted message on non-secure binding from %s. Closing connection\n",
              peer.c_str());
  } else if (ctx.hdr.request()) {
    RPC_TRACE(0,
              "Received an unencrypted request (%d.%d) on secure binding from %s. "
              "Closing connection\n",
              ProgramIdOf(ctx), ctx.procedureId, peer.c_str());
  } else {
    RPC_TRACE(0,
              "Received an unencrypted response for %d.%d on secure binding from %s. "
              "Closing connection\n",
              ProgramIdOf(ctx), ctx.procedureId, peer.c_str());
  }
  return false;
}

void TraceArrival(const char* kind, const RpcCallContext& ctx) {
  if (!RpcTrace::EnabledForCall(ProgramIdOf(ctx), ctx.procedureId)) return;
  RpcTrace::Stamped("%s%s:%d %d.%d e:%d seq:%" PRIu64 " len:%u mtr:%u\n", kind,
                    FormatIp(ctx.conn->ip_).c_str(), ctx.conn->binding_->port_, ProgramIdOf(ctx),
                    ctx.procedureId, ctx.peerEpoch, ctx.sequenceNo, ctx.totalLen, ctx.dataLen);
}

// The callId alone has found the call, so the numbers must confirm it: a reply with sequence 40
// does not answer a call sent with 41. An empty frame means that the call has no numbers to
// compare yet.
bool Answers(const RpcCallContext& reply, const RpcWorkArea& call) {
  // A request gets its numbers when its frame is laid out.
  return !call.frame.empty() && reply.sequenceNo == call.seqNo &&
         (!reply.isSecure || reply.connId == call.connId);
}

// Gives the reply's message to the caller and returns the result of the call.
int TakeReplyMessage(const RpcCallContext& reply, const RpcWorkArea& call) {
  // Tested first, because a rejection carries no reply message to parse. A reply with data then
  // needs a caller that reads data and has a replyMsg, else it is EPROTO. With neither replyMsg
  // nor envCB the message is ignored and the call succeeds.
  if (IsRejection(reply)) return ENOSYS;
  if (reply.dataLen > 0 && !(call.readsReplyData && call.replyMsg)) return EPROTO;
  if (call.replyMsg) return ParseMessage(reply.decryptedMsg, call.replyMsg);
  if (call.envCB) call.envCB(reply.decryptedMsg, call.envCBArg);
  return 0;
}

}  // namespace

FrameRouter::FrameRouter(RpcServer& server, int sock, uint16_t srcPort)
    : server_(server),
      sock_(sock),
      srcPort_(srcPort),
      reader_(*this, server.iid_, server.serverId_) {}

void FrameRouter::DataArrived() {
  // This must come before Run, which would go on filling the buffers of the read.
  if (reader_.IsReadingData() && !connection()->getdataWA_) {
    // The read has timed out, and its buffers are the caller's again.
    RPC_TRACE(1, "in DataReadStarted, dataWA not found, closing socket, ctx %p\n",
              static_cast<void*>(this));
    return CloseSocket(ETIMEDOUT);
  }
  reader_.Run();
  HastenBlockedDataRead();
}

void FrameRouter::ReadData(std::span<const iovec> buffers) {
  reader_.ReadData(buffers);
  HastenBlockedDataRead();
}

// The sender of a long run of data should not have to wait for delayed acknowledgements.
void FrameRouter::HastenBlockedDataRead() {
  // The kernel does not keep this option set for good, so it is renewed after each pass that
  // leaves data missing. A reader closed during the pass is no longer reading data, so the option
  // is not set on a closed socket.
  if (reader_.IsReadingData()) SetTcpOption(sock_, TCP_QUICKACK, true);
}

ssize_t FrameRouter::Read(std::span<const iovec> buffers) {
  const ssize_t result = TEMP_FAILURE_RETRY(readv(sock_, buffers.data(), buffers.size()));
  // errno is saved before tracing, which could change it. A drained socket gives -EAGAIN, and the
  // peer's end of stream gives 0.
  const int err = result < 0 ? errno : 0;
  RPC_TRACE(2,
            reader_.IsReadingData() ? "readv(%d) mtr %zu, ret %zd, errno %d\n"
                                    : "read(%d) ask %zu, ret %zd, errno %d\n",
            sock_, TotalLength(buffers), result, err);
  return result < 0 ? -err : result;
}

bool FrameRouter::UsesSecurePrefix() {
  // The prefix is read before the header can tell who is calling, so a socket without a connection
  // goes by the cluster's setting.
  const RpcConnection* conn = connection();
  return conn ? conn->binding_->secure_ : server_.partOfSecureCluster;
}

void FrameRouter::WakeupArrived() { server_.Woken(); }

void FrameRouter::PrefixArrived(const FramePrefix& prefix, FrameFault fault) {
  const auto peer = [this] { return FormatServerAddress(GetPeer(sock_)); };
  switch (fault) {
    case FrameFault::kNone:
      RPC_TRACE(2, "*** Start: tLen %d, ticketLen %d, hdrLen %d, reqLen %d, received from %s\n",
                prefix.totalLen, prefix.ticketLen, prefix.hdrLen, prefix.msgLen, peer().c_str());
      break;
    case FrameFault::kTotalLen:
      RPC_TRACE(0, "totalLen bad, %d, received from %s\n", prefix.totalLen, peer().c_str());
      break;
    case FrameFault::kHdrLen:
      RPC_TRACE(0, "hdrlen bad, %d, received from %s\n", prefix.hdrLen, peer().c_str());
      break;
    case FrameFault::kLengths:
      RPC_TRACE(0, "lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from %s\n",
                prefix.totalLen, prefix.ticketLen, prefix.hdrLen, prefix.msgLen, peer().c_str());
      break;
  }
}

FrameReader::Verdict FrameRouter::HeaderArrived(RpcCallContext* ctx) {
  ctx->sock = sock_;
  ctx->conn = connection();
  // An authentication failure keeps the socket open: the reader drops the rest of the frame, and
  // UnauthenticatedFrameArrived then answers with a rejection. Any other failure closes the socket
  // before kRefused is returned, as that verdict promises a closed reader.
  if (!server_.ValidateRpcHeader(ctx, sock_)) {
    if (ctx->authnFailure) return FrameReader::Verdict::kUnauthenticated;
    CloseSocket(kErrFrameRefused);
    return FrameReader::Verdict::kRefused;
  }
  TakeHeaderFields(ctx);
  if (!ctx->hdr.request()) return FrameReader::Verdict::kAccepted;

  // Looked up at the header, so that a request for an unknown program is refused before its
  // message is handled. Replies have returned above, since they go to a call and not to a program.
  ctx->program = server_.LookupProgram(ProgramIdOf(*ctx));
  if (ctx->program) return FrameReader::Verdict::kAccepted;
  RPC_TRACE(0, "prog: %d, proc %d, RpcProgram not found%s\n", ProgramIdOf(*ctx), ctx->procedureId,
            reader_.IsMessageReadApart() ? "." : "");
  CloseSocket(ENOSYS);
  return FrameReader::Verdict::kRefused;
}

void FrameRouter::FrameArrived(RpcCallContext* ctx) {
  // The context is the router's from here on, so each path must free it or pass it on. The close
  // comes before Free because a context whose data is still on the socket may not be freed until
  // the reader has let go of it.
  if (int err = Admit(ctx)) {
    CloseSocket(err);
    return ctx->Free();
  }
  RpcBinding& binding = *ctx->conn->binding_;
  // This rejection ends all the binding's connections, not just one call. A rejection for another
  // reason goes on to DeliverReply and fails its call with ENOSYS.
  if (IsRejection(*ctx) && ctx->procedureId == kRejectUnauthenticated) {
    binding.CloseAllConnections(kErrInvalidTicket);
    return ctx->Free();
  }
  if (binding.secure_) {
    if (ctx->knowsSessionKey) ctx->conn->MarkAuthenticated();
    // Anybody can send an unsealed rejection, so its header has no say in the keys.
    if (!ctx->hdr.request() && ctx->msgEncrypted) binding.AcceptOfferedKey(ctx->hdr);
  }
  ctx->myConnId = ctx->conn->myConnId_;
  ctx->bindingEpoch = binding.epoch_;
  return ctx->hdr.request() ? DeliverRequest(ctx) : DeliverReply(ctx);
}

// Checks the message and finds the frame's connection. Returns 0, or why the socket must close.
int FrameRouter::Admit(RpcCallContext* ctx) {
  if (!server_.ValidateRequest(ctx, sock_, srcPort_)) return kErrFrameRefused;
  // Widened before the addition, so that a large totalLen cannot wrap. A frame with a totalLen of
  // 100 counts as 113, whichever prefix it came with.
  serverStats(server_.iid_).rpc.bytesRecd += uint64_t{ctx->totalLen} + kCountedPrefixSize;
  const RpcConnection* conn = server_.GetConnectionTo(ctx, sock_, srcPort_);
  if (!conn) {
    RPC_TRACE(0, "Unable to obtain binding for request from %s:%u. Closing connection\n",
              FormatIp(GetPeerIp(sock_)).c_str(), ctx->hdr.port());
    return kErrNoBinding;
  }
  if (!SealingSuitsBinding(*ctx, *conn->binding_)) return kErrFrameRefused;
  // Every user has a ticket, so by itself it is good only for authenticating, never for a reply.
  if (ctx->ticket && !ctx->isAuthRequest && !ctx->knowsSessionKey) return kErrFrameRefused;
  return RpcServer::IsReplayAttack(ctx) ? kErrFrameRefused : 0;
}

void FrameRouter::DeliverRequest(RpcCallContext* ctx) {
  ++serverStats(server_.iid_).rpc.callsRecd;
  TraceArrival(">NewCall", *ctx);
  RpcServer::DispatchNewCall(ctx, ctx->conn);
}

void FrameRouter::DeliverReply(RpcCallContext* ctx) {
  RpcBinding& binding = *ctx->conn->binding_;
  RpcWorkArea* call = nullptr;
  // Call ids mean something only within an epoch, so a reply from another epoch is not looked up
  // and takes the path of a reply without a call.
  if (ctx->peerEpoch == binding.epoch_) {
    call = server_.rbi().calls_.RetrieveCallWA(&binding, ctx->callId, ctx->peerEpoch);
  }
  if (!call) return binding.ConsumeStaleOrFreeContext(ctx);

  TraceArrival("<Reply ", *ctx);
  if (!Answers(*ctx, *call)) {
    RPC_TRACE(0, "Wrong call, closing connection\n");
    binding.AbortCall(call, kErrFrameRefused);
    CloseSocket(kErrFrameRefused);
    return ctx->Free();
  }

  const int result = TakeReplyMessage(*ctx, *call);
  // The context goes to the call only if there is data left to fetch: with 8192 bytes waiting,
  // moreToRead becomes 8192. If the message did not parse, the context is given up together with
  // its data. Both fields must be set before the callbacks below run.
  if (result == 0 && ctx->dataLen > 0) {
    call->context = ctx;
    call->moreToRead = ctx->dataLen;
  } else {
    binding.ConsumeStaleOrFreeContext(ctx);
  }
  // A reply can arrive before its request is fully written. The result is then only stored in the
  // call, and no callback runs here.
  if (call->state_ == RpcWorkArea::Xmitting) {
    // The request's buffers are in use until its last byte is written.
    call->responseReceived_ = true;
    call->err = result;
  } else {
    RpcBinding::CallAllCBs(call, result);
  }
}

void FrameRouter::UnauthenticatedFrameArrived(RpcCallContext* ctx) {
  RpcBindingInstance& rbi = server_.rbi();
  ctx->conn = connection();
  if (!ctx->conn) ctx->conn = rbi.CreateAnon(*ctx, sock_, srcPort_);
  RpcBinding& binding = *ctx->conn->binding_;
  ctx->bindingEpoch = binding.epoch_;
  // HeaderArrived returned before TakeHeaderFields for this frame, so peerEpoch has not been set
  // from the header and gets a new value here.
  ctx->peerEpoch = rbi.NextEpoch();
  // Sent unsealed, which SealingSuitsBinding on the receiving side lets through for rejections
  // even if the binding is secure.
  binding.RejectCall(ctx, kRejectUnauthenticated, /*encryptMsg=*/false);
}

void FrameRouter::DataRead(RpcCallContext* ctx) {
  RPC_TRACE(3, "GetData: got %u\n", ctx->dataLen);
  // Cleared before the callbacks run, so that one of them can start the next read on this
  // connection without its work area being overwritten here.
  RpcWorkArea* wa = std::exchange(ctx->conn->getdataWA_, nullptr);
  // A reply is finished once its data is in. A request's context lives on, because its reply is
  // still to be sent.
  if (!ctx->hdr.request()) ctx->Free();
  RpcBinding::CallAllCBs(wa, 0);
}

void FrameRouter::StreamFailed(int err) {
  // Asked before the close, after which the reader's state is Closed.
  if (reader_.IsReadingData()) RPC_TRACE(0, "Getdata: socket closed\n");
  CloseSocket(err);
}

void FrameRouter::CloseSocket(int err) {
  // A closed reader means that the socket has been dealt with. Closing again could hit another
  // connection, because the system reuses descriptor numbers.
  if (!reader_.IsClosed()) server_.CloseSocket(sock_, err);
}

RpcConnection* FrameRouter::connection() const { return server_.rbi().LookupConnection(sock_); }

}  // namespace vesk::fs
