/*
 * Serves the two procedures by which a peer authenticates a binding and later renews its ticket.
 * Both handlers end in ValidateTicket, which stores the ticket and the right to impersonate on the
 * binding. An accepted challenge is answered with the session key and a refused one with a
 * rejection, while a refresh is answered with a status either way. Replies live in a pooled work
 * area that is freed once the send completes.
 */
#include "rpc/secure_server.h"

#include <unistd.h>

#include "base/intrusive_list.h"
#include "base/messages.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_slabs.h"
#include "rpc/rpc_trace.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

// Holds a reply until it has been sent.
struct SecureServerWA : StackNode {
  static constexpr char kSlabName[] = "SecureServerWA";

  // Allocation and freeing both name index 0, and so must happen on that server's RPC thread.
  static SecureServerWA* Alloc() { return RpcSlab<SecureServerWA>(0).Alloc(); }

  // Frees whatever the outcome, as nobody waits for the result of the send.
  static void ResponseToChallengeSent(void* arg, int /*err*/) {
    RpcSlab<SecureServerWA>(0).Free(static_cast<SecureServerWA*>(arg));
  }

  // `reply` must be a member of this object, since it has to last until the send is done. From
  // here on the object belongs to the callback, and the caller must not touch it again.
  void SendAndFree(RpcBinding* binding, RpcCallContext* ctx, const MessageLite& reply) {
    binding->SendReply(ctx, &reply, {}, ResponseToChallengeSent, this, &rpcWA);
  }

  AuthenticationResp response;
  RefreshTicketResp refreshResp;
  RpcWorkArea rpcWA;
};

// All connections of a binding share the key that its first authentication makes.
const Key& SessionKeyOf(RpcBinding* binding) {
  // An existing key is kept, since the peer may already have been sent it when an earlier
  // connection authenticated.
  if (!binding->keys_.sessionKey()) {
    Key key;
    Security::GenerateRandomKey(&key);
    binding->keys_.SetSessionKey(key, binding->rbi_.era());
  }
  return *binding->keys_.sessionKey();
}

}  // namespace

SecureServer::SecureServer(RpcServer* server) : RpcProgram(ProgramId::SecureServer), rs_(server) {}

void SecureServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                  std::span<const uint8_t> msg) {
  switch (procedureId) {
    case ChallengeResponseProc:
      RespondToChallenge(binding, ctx, msg);
      break;
    case RefreshTicketProc: {
      SecureServerWA* wa = SecureServerWA::Alloc();
      // A failure travels as the status of a normal reply and does not reject the call.
      wa->refreshResp.set_status(RefreshTicket(binding, *ctx, msg));
      wa->SendAndFree(binding, ctx, wa->refreshResp);
      break;
    }
    default:
      binding->RejectCall(ctx);
  }
}

void SecureServer::RespondToChallenge(RpcBinding* binding, RpcCallContext* ctx,
                                      std::span<const uint8_t> msg) {
  AuthenticationReq request;
  if (ParseMessage(msg, &request) != 0) {
    Complain("SecureServer: Unable to parse authentication request\n");
  } else if (!request.has_challenge()) {
    Complain("SecureServer: Missing challenge in authentication request\n");
  } else if (ctx->ticket && ValidateTicket(binding, *ctx, *ctx->ticket) == 0) {
    SecureServerWA* wa = SecureServerWA::Alloc();
    wa->response.set_status(0);
    wa->response.set_challengeresponse(AnswerTo(request.challenge()));
    *wa->response.mutable_sessionkey() = SessionKeyOf(binding);
    wa->SendAndFree(binding, ctx, wa->response);
    return;
  }
  // Goes out unencrypted, because the refused peer got no session key from this exchange.
  binding->RejectCall(ctx, kRejectUnauthenticated, /*encryptMsg=*/false);
}

int SecureServer::RefreshTicket(RpcBinding* binding, const RpcCallContext& ctx,
                                std::span<const uint8_t> msg) {
  RefreshTicketReq request;
  Ticket ticket;
  if (ParseMessage(msg, &request) != 0) {
    Complain("SecureServer: Unable to parse refreshTicket request\n");
  } else if (!request.has_encryptedticket()) {
    Complain("SecureServer: missing ticket in refreshTicket request\n");
  } else if (Security::GetSecurityInstance()->DecryptTicket(request.encryptedticket(), &ticket)) {
    Complain("SecureServer: unable to decrypt ticket\n");
  } else if (ValidateTicket(binding, ctx, ticket) == 0) {
    RpcTrace::Plain("Secureserver: Updated ticket for %s\n",
                    FormatServerAddress(binding->GetPeer()).c_str());
    return 0;
  }
  return EINVAL;
}

int SecureServer::ValidateTicket(RpcBinding* binding, const RpcCallContext& ctx,
                                 const Ticket& ticket) {
  // A binding that has lost its connections since must not keep a ticket or a key for them.
  if (!binding->IsInProcess() && ctx.bindingEpoch != binding->epoch_) return EINVAL;
  // An unset uid would read as the field's default; were that 0, it would equal `myUid` in a
  // process run by root.
  if (!ticket.usercreds().has_uid()) return EINVAL;
  const uint32_t uid = ticket.usercreds().uid();
  if (Security::GetSecurityInstance()->IsTicketBlacklisted(&ticket)) {
    RpcTrace::Plain("SecureServer: Ticket from %s for %u has been blacklisted\n",
                    FormatServerAddress(binding->GetPeer()).c_str(), uid);
    return EINVAL;
  }

  static const uid_t myUid = getuid();
  // The ticket is copied, as it may be RefreshTicket's local variable. The right to impersonate is
  // worked out anew each time, so a refresh can take it away: in a process of uid 1000, a ticket
  // for 1001 gets it only through `canuserimpersonate` or the cluster key.
  binding->ticketObtained_ = std::make_unique<Ticket>(ticket);
  binding->allowImpersonation_ =
      uid == myUid || ticket.canuserimpersonate() || ctx.keyType == ClusterKey;
  return 0;
}

// Goes by the level of the server this object was made for, not by that of the calling thread.
void SecureServer::Complain(const char* line) const {
  if (RpcTrace::Level(rs_->iid_, rs_->serverId_) > 0) RpcTrace::Write(line);
}

}  // namespace vesk::fs
