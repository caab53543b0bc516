// The calling side of authentication, and what becomes of the session key afterwards.

#include "base/intrusive_list.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_slabs.h"
#include "rpc/rpc_trace.h"
#include "rpc/secure_server.h"
#include "rpcheader.pb.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kRetiredKeyLifeSeconds = 900;

// Holds one exchange in flight. The call's work area and both messages live inside it, so it must
// stay allocated until ConnectionAuthenticated has run.
struct AuthenticationWA : StackNode {
  static constexpr char kSlabName[] = "AuthenticationWA";

  RpcBinding* binding = nullptr;
  RpcConnection* conn = nullptr;
  uint32_t epoch = 0;   // The binding's, at the start.
  uint32_t connId = 0;  // The connection's, at the start.
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
};

bool CanSeal(const Key& key) { return key.key().size() == Security::KeySizeInBytes; }

// A malformed reply gives EINVAL, a nonzero status from the server is passed on unchanged, and a
// wrong answer to the challenge gives EACCES. FinishAuthentication takes the session key only
// after all of these tests have passed.
int GetAuthenticationMessageError(const AuthenticationWA& wa) {
  const AuthenticationResp& response = wa.response;
  if (!response.has_status()) return EINVAL;
  if (response.status() != 0) return response.status();
  if (!response.has_challengeresponse() || !CanSeal(response.sessionkey())) return EINVAL;
  if (response.challengeresponse() != SecureServer::AnswerTo(wa.request.challenge())) return EACCES;
  return 0;
}

// Whether the binding has lost its connections, or got by without this exchange, meanwhile.
bool IsStale(const AuthenticationWA& wa) {
  const RpcBinding& binding = *wa.binding;
  // A changed connection id does not make the result stale by itself. Unless the binding is
  // Connected by another route, the outcome still has to be handled, so that connections left
  // authenticating get closed.
  return binding.epoch_ != wa.epoch || wa.conn->connectState_ == ConnectState::Connected ||
         (wa.conn->myConnId_ != wa.connId && binding.connectState_ == ConnectState::Connected);
}

void FinishAuthentication(const AuthenticationWA& wa, int err) {
  RpcBinding& binding = *wa.binding;
  if (err == 0) err = GetAuthenticationMessageError(wa);
  if (err == 0) {
    // Otherwise the connection closed behind the reply, and the next one authenticates afresh.
    if (binding.connectState_ == ConnectState::Authenticating) {
      // The key goes in before the binding turns Connected, because FormatReply seals ordinary
      // replies with it and gives ESTALE when there is none.
      binding.keys_.SetSessionKey(wa.response.sessionkey(), binding.rbi_.era());
      binding.MarkAuthenticated();
    }
    return;
  }

  RPC_TRACE(1, "Authentication to %s failed with %d\n",
            FormatServerAddress(binding.GetPeer()).c_str(), err);
  // Connections in other states, such as those already connected, are left alone.
  for (RpcConnection& conn : binding.connections()) {
    if (conn.connectState_ == ConnectState::Authenticating) conn.CloseConnection(err);
  }
}

void ConnectionAuthenticated(void* arg, int err) {
  auto* wa = static_cast<AuthenticationWA*>(arg);
  const int serverId = wa->rpcWA.serverId_;
  if (!IsStale(*wa)) FinishAuthentication(*wa, err);
  // The work area is given back here on both paths, whether the result was used or stale.
  RpcSlab<AuthenticationWA>(serverId).Free(wa);
}

uint64_t SecondsOf(uint64_t era) { return era / CallTimer::kTicksPerSecond; }

}  // namespace

void RpcBinding::StartAuthentication(Connection* conn) {
  AuthenticationWA* wa = RpcSlab<AuthenticationWA>(serverId_).Alloc();
  wa->binding = this;
  wa->conn = conn;
  wa->epoch = epoch_;
  wa->connId = conn->myConnId_;
  // Kept in the request, so that the reply can be checked against the answer expected for this
  // very number.
  wa->request.set_challenge(Security::GenerateRandomNumber());

  RpcWorkArea& call = wa->rpcWA;
  call.programId = ProgramId::SecureServer;
  call.procedureId = ChallengeResponseProc;
  call.requestMsg = &wa->request;
  call.replyMsg = &wa->response;
  // Lets ConnectToPeer start the call while the binding is still Authenticating, and sends it
  // through XmitAuthRequest. Without the flag it would wait in callQueue_ for the very
  // authentication it is meant to carry out.
  call.isAuthRequest_ = true;
  call.timeoutMillis_ = timeoutSeconds_ * uint64_t{1000};
  call.doneCB_ = ConnectionAuthenticated;
  call.cbarg_ = wa;
  call.srcCpuQid_ = GlobalDispatch::GetMyCpuQid();
  NewCall(&call);
}

void RpcBinding::MarkAuthenticated() {
  RPC_TRACE(1, "Authentication complete for %s\n", FormatServerAddress(GetPeer()).c_str());
  bool first = true;
  for (Connection& conn : connections()) {
    if (conn.connectState_ != ConnectState::Authenticating) continue;
    conn.connectState_ = ConnectState::Connected;
    // SetConnected counts the connection itself, switches the binding's state and gets the waiting
    // calls going, which is needed once. The rest are only counted: with three connections
    // authenticating, SetConnected adds 1 and the loop adds 2.
    if (std::exchange(first, false)) {
      SetConnected(&conn);
    } else {
      ++ipsConnected_;
    }
  }
}

void RpcConnection::MarkAuthenticated() {
  if (connectState_ == ConnectState::Authenticating) binding_->MarkAuthenticated();
}

void RpcBinding::AcceptOfferedKey(const RpcHeader& hdr) {
  // A key is taken only from a reply, and only with a key number and the right length; anything
  // else is ignored and the current key stays.
  if (hdr.request() || !hdr.has_keynum() || !CanSeal(hdr.nextsessionkey())) return;
  if (!keys_.SetNextSessionKey(hdr.nextsessionkey(), hdr.keynum())) return;
  RPC_TRACE(3, "Got new session key, changing session key for %s\n",
            FormatServerAddress(GetPeer()).c_str());
  keys_.ChangeSessionKey(rbi_.era());
}

void RpcBinding::RetireSessionKeys() {
  if (!keys_.HasKeysToRetire()) {
    keys_.Retire(nullptr);
    return;
  }
  // A holder is allocated only when there are keys to keep for a while.
  SessionKeyHolder* holder = RpcSlab<SessionKeyHolder>(serverId_).Alloc();
  keys_.Retire(holder);
  holder->curTime = SecondsOf(rbi_.era());
  rbi_.AddSeesionKey(holder);
}

// Appending keeps the list in order of retirement, which lets RecycleSessionKeys stop at the first
// holder that is still too young.
void RpcBindingInstance::AddSeesionKey(SessionKeyHolder* holder) { retiredKeys_.PushBack(holder); }

void RpcBindingInstance::RecycleSessionKeys() {
  while (SessionKeyHolder* holder = retiredKeys_.front()) {
    // A holder stamped at second 1000 stays through second 1900 and goes at 1901 or later,
    // whenever this next runs.
    if (SecondsOf(era()) <= holder->curTime + kRetiredKeyLifeSeconds) break;
    retiredKeys_.Remove(holder);
    // The keys are dropped first, so that none lingers in a holder that is back in the slab.
    for (auto* key : {&holder->k1, &holder->k2, &holder->k3}) key->reset();
    RpcSlab<SessionKeyHolder>(serverId_).Free(holder);
  }
}

}  // namespace vesk::fs
