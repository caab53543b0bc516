// The checks that every received frame passes: integrity, unsealing, and protection from replays.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <new>

#include "base/byte_reader.h"
#include "base/messages.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"
#include "rpc/sockets.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

// The trace level from which the reason for a refusal is written.
constexpr int kRefusals = 2;

using HeaderRoom = std::array<uint8_t, FrameLimits::MaxHdrLen - Security::EncryptionOverHeadBytes>;

std::string PeerOf(const RpcBinding& binding) { return FormatServerAddress(binding.GetPeer()); }

// The size of the plain form; 0 also for a part too short to be sealed, which Unseal refuses.
size_t PlainSize(ByteSpan sealed) {
  return std::max(Security::GetDecryptedSize(static_cast<int>(sealed.size())), 0);
}

// `plain` has PlainSize(sealed) bytes.
bool Unseal(const Key& key, ByteSpan sealed, MutableByteSpan plain) {
  if (plain.empty()) return sealed.empty();
  int size;
  return Security::Decrypt(key, sealed.data(), std::ssize(sealed), plain.data(), std::ssize(plain),
                           &size) == 0;
}

// For a part that the expected key does not unseal: the peer may have moved on to the pending key,
// or not yet have left the previous one.
bool UnsealWithOtherKey(RpcBinding& binding, ByteSpan sealed, MutableByteSpan plain) {
  const Key* other = binding.keys_.GetPrevSessionKey();
  if (!other || !Unseal(*other, sealed, plain)) return false;
  RPC_TRACE(3, "Changing session key for %s\n", PeerOf(binding).c_str());
  binding.keys_.ChangeSessionKey(binding.rbi_.era());
  return true;
}

// The key of a frame that comes without a ticket: the session key, or until there is one, which is
// when the reply to our authentication arrives, the user key of our own ticket.
class ConnectionKey {
 public:
  ConnectionKey(const RpcBinding& binding, int sock) : key_(binding.keys_.sessionKey()) {
    if (key_) return;
    record_ = binding.ticket_.ticketAndKeyToUse();
    if (record_ && record_->has_userkey()) {
      key_ = &record_->userkey();
      return;
    }
    RPC_TRACE(kRefusals,
              "Packet came with session key. However, the session key for %d is not known\n", sock);
  }

  explicit operator bool() const { return key_ != nullptr; }
  const Key& operator*() const { return *key_; }
  bool IsSessionKey() const { return record_ == nullptr; }

 private:
  const Key* key_;
  std::shared_ptr<const TicketAndKey> record_;
};

bool ReadPlainHeader(RpcCallContext* ctx, ByteSpan header) {
  if (ComputeXor(header) != ctx->hdrXor) {
    RPC_TRACE(kRefusals, "hdr xor failed\n");
    return false;
  }
  if (ParsePartialMessage(header, &ctx->hdr) != 0) {
    RPC_TRACE(kRefusals, "hdr parse failed\n");
    return false;
  }
  return true;
}

// What a ticket lacks to identify its user, or null.
const char* MissingFromTicket(const Ticket& ticket) {
  if (!ticket.has_usercreds()) return "user credentials";
  if (!ticket.usercreds().has_uid()) return "uid";
  if (!ticket.has_userkey()) return "user key";
  return nullptr;
}

bool ReadTicket(RpcCallContext* ctx, int sock) {
  const std::string_view sealed = AsStringView(ctx->msg.first(ctx->ticketLen));
  ctx->ticket = std::make_unique<Ticket>();
  if (int err = Security::GetSecurityInstance()->DecryptTicket(sealed, ctx->ticket.get())) {
    RPC_TRACE(0,
              "Unable to decrypt server ticket from %d using server key, ipAddress = %s Err = %d\n",
              sock, FormatIp(GetPeerIp(sock)).c_str(), err);
    return false;
  }
  if (const char* missing = MissingFromTicket(*ctx->ticket)) {
    RPC_TRACE(kRefusals, "Ticket from %d does not have %s. Invalid ticket\n", sock, missing);
    return false;
  }
  if (Security::GetTicketKeyType(sealed, &ctx->keyType) != 0) {
    RPC_TRACE(kRefusals, "Unable to get key type.\n");
    return false;
  }
  return true;
}

bool ReadHeaderWithTicket(RpcCallContext* ctx, int sock, ByteSpan header) {
  if (!ReadTicket(ctx, sock)) return false;
  HeaderRoom room;
  const MutableByteSpan plain(room.data(), PlainSize(header));
  if (!Unseal(ctx->ticket->userkey(), header, plain)) {
    RPC_TRACE(kRefusals, "Unable to decrypt packet data from %d using user key\n", sock);
    return false;
  }
  if (ParsePartialMessage(plain, &ctx->hdr) != 0) {
    RPC_TRACE(kRefusals, "Unable to parse decrypted hdr from %d\n", sock);
    return false;
  }
  return true;
}

bool ReadHeaderWithConnectionKey(RpcCallContext* ctx, int sock, ByteSpan header) {
  if (!ctx->conn) {
    RPC_TRACE(kRefusals,
              "Packet came with session key. However, the connection (%d) is not known\n", sock);
    return false;
  }
  RpcBinding& binding = *ctx->conn->binding_;
  const ConnectionKey key(binding, sock);
  if (!key) return false;

  HeaderRoom room;
  const MutableByteSpan plain(room.data(), PlainSize(header));
  if (!Unseal(*key, header, plain) && !UnsealWithOtherKey(binding, header, plain)) {
    RPC_TRACE(kRefusals,
              "Unable to decrypt packet data using session key. Packet from %x:%d appears to be "
              "tampered\n",
              ctx->conn->ip_, binding.port_);
    return false;
  }
  if (ParsePartialMessage(plain, &ctx->hdr) != 0) {
    RPC_TRACE(kRefusals, "Unable to parse decrypted hdr from %x:%d\n", ctx->conn->ip_,
              binding.port_);
    return false;
  }
  ctx->knowsSessionKey = key.IsSessionKey();
  return true;
}

// Why the first request of a further connection does not prove that its sender has authenticated,
// or null.
const char* FaultOfSessionKeyProof(const RpcHeader& hdr, RpcBinding& binding) {
  SessionKeys& keys = binding.keys_;
  if (!hdr.has_sessionkey()) return "did not include session key in the header";
  if (!keys.sessionKey()) {
    return "sent a request using session key and the session key is not known";
  }
  if (!keys.AcceptProof(hdr.sessionkey(), binding.rbi_.era())) return "sent an invalid session key";
  return nullptr;
}

bool UnsealMessage(RpcCallContext* ctx, const Key& key) {
  MutableByteSpan plain;
  try {
    plain = ctx->tmpArea2.Allocate(PlainSize(ctx->msg));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!Unseal(key, ctx->msg, plain) &&
      !(ctx->conn && UnsealWithOtherKey(*ctx->conn->binding_, ctx->msg, plain))) {
    RPC_TRACE(kRefusals, "Unable to decrypt message for prog %d, proc %d\n",
              ProgramOf(ctx->hdr.program_proc()), ProcedureOf(ctx->hdr.program_proc()));
    return false;
  }
  ctx->decryptedMsg = plain;
  return true;
}

// Fixes the peer's id for `conn`, unless it is one that the peer has used for another connection.
bool AdoptPeerConnId(RpcConnection* conn, uint32_t connId) {
  for (const RpcConnection& other : conn->binding_->connections()) {
    if (!other.knowPeerId_ || other.peerConnId_ != connId) continue;
    RPC_TRACE(kRefusals,
              "Connection from %x has a connection id that matches the connection id of another "
              "known connection %x. This indicates a replay attack\n",
              conn->ip_, other.ip_);
    return false;
  }
  conn->peerConnId_ = connId;
  conn->knowPeerId_ = true;
  return true;
}

}  // namespace

bool RpcServer::ValidateRpcHeader(RpcCallContext* ctx, int sock) {
  const ByteSpan header = ctx->msg.subspan(ctx->ticketLen, ctx->hdrLen);
  if (!ctx->msgEncrypted) {
    if (!ReadPlainHeader(ctx, header)) return false;
  } else if (ctx->ticketLen > 0) {
    ctx->authnFailure = !ReadHeaderWithTicket(ctx, sock, header);
    if (ctx->authnFailure) return false;
  } else {
    ctx->conn = rbi_.LookupConnection(sock);
    if (!ReadHeaderWithConnectionKey(ctx, sock, header)) return false;
  }

  // A header that lacks a field is well formed, so it says nothing against the sender's ticket.
  const RpcHeader& hdr = ctx->hdr;
  if (!hdr.IsInitialized() || hdr.version() != kRpcHeaderVersion) {
    RPC_TRACE(kRefusals, "Rpc header is incorrect\n");
    return false;
  }
  ctx->isAuthRequest =
      ctx->msgEncrypted && hdr.request() &&
      hdr.program_proc() == PackProgramProc(ProgramId::SecureServer, ChallengeResponseProc);
  if (ctx->knowsSessionKey) ctx->conn->MarkAuthenticated();
  return true;
}

bool RpcServer::ValidateRequest(RpcCallContext* ctx, int sock, uint16_t srcPort) {
  if (!ctx->msgEncrypted) {
    if (ComputeXor(ctx->msg) != ctx->msgXor) {
      RPC_TRACE(kRefusals, "proto xor failed\n");
      return false;
    }
    ctx->decryptedMsg = ctx->msg;
    return true;
  }

  if (ctx->ticket) {
    if (ctx->hdr.request() && !ctx->isAuthRequest && GetConnectionTo(ctx, sock, srcPort)) {
      RpcBinding& binding = *ctx->conn->binding_;
      if (const char* fault = FaultOfSessionKeyProof(ctx->hdr, binding)) {
        RPC_TRACE(kRefusals, "Peer %s %s. Closing connection\n", PeerOf(binding).c_str(), fault);
        return false;
      }
      ctx->knowsSessionKey = true;
    }
    return UnsealMessage(ctx, ctx->ticket->userkey());
  }

  ctx->conn = rbi_.LookupConnection(sock);
  if (!ctx->conn) {
    RPC_TRACE(kRefusals, "Packet came with session key. However, the connection is not known\n");
    return false;
  }
  const ConnectionKey key(*ctx->conn->binding_, sock);
  if (!key) return false;
  ctx->knowsSessionKey = key.IsSessionKey();
  return UnsealMessage(ctx, *key);
}

bool RpcServer::IsReplayAttack(RpcCallContext* ctx) {
  const RpcHeader& hdr = ctx->hdr;
  if (!ctx->msgEncrypted || !hdr.request()) return false;

  RpcConnection* conn = ctx->conn;
  if (!hdr.has_connid()) {
    RPC_TRACE(kRefusals, "Connection id missing in Rpc header from %d\n", conn->sock_);
    return true;
  }
  if (!conn->knowPeerId_ && !AdoptPeerConnId(conn, hdr.connid())) return true;
  if (hdr.connid() != conn->peerConnId_) {
    RPC_TRACE(kRefusals, "Connection id is incorrect in Rpc header, expected %u, got %u\n",
              conn->peerConnId_, hdr.connid());
    return true;
  }
  if (hdr.sequence() <= conn->lastSeenSequence_) {
    RPC_TRACE(kRefusals,
              "Sequence number of request went back in time, last seen %" PRIu64 ", got %" PRIu64
              "\n",
              conn->lastSeenSequence_, hdr.sequence());
    return true;
  }
  conn->lastSeenSequence_ = hdr.sequence();
  return false;
}

}  // namespace vesk::fs
