#include "cluster/server_key_retriever.h"

#include <cerrno>

#include "base/program_id.h"
#include "base/server_address.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "rpc/user_blacklist.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vesk::fs {
namespace {

// A key of any other length would replace the one held and then seal nothing that peers can open.
bool CanSeal(const Key& key) { return key.key().size() == Security::KeySizeInBytes; }

template <typename Request, typename Response>
class Retrieval : public ServerKeyRetriever {
 protected:
  Retrieval(const char* requestName, uint16_t procedureId, const std::string& clusterName,
            const CredentialsMsg& creds)
      : ServerKeyRetriever(requestName, procedureId, creds.uid()), clusterName_(clusterName) {
    *request_.mutable_creds() = creds;
  }

  const MessageLite& request() const final { return request_; }
  MessageLite* response() final { return &response_; }
  int status() const final { return response_.status(); }

  const std::string clusterName_;
  Request request_;
  Response response_;
};

class KeyRetrieval : public Retrieval<radi::GetServerKeyRequest, radi::GetServerKeyResponse> {
 public:
  KeyRetrieval(const std::string& clusterName, const CredentialsMsg& creds, bool keepKeys)
      : Retrieval("GetServerKeyRequest", radi::GetServerKeyProc, clusterName, creds),
        keepKeys_(keepKeys) {
    request_.set_sendblacklistinfo(true);
  }

 private:
  int Install() override {
    UpdateBlacklistInfo();
    SecurityLog(kSecurityProgress, "Received the server key from radi.\n");
    const Key& key = response_.serverkey();
    const bool clusterKeyUnusable = response_.has_clusterkey() && !CanSeal(response_.clusterkey());
    if (!CanSeal(key) || clusterKeyUnusable) return EINVAL;
    if (keepKeys_) {
      Security* security = Security::GetSecurityInstance();
      security->SetKey(ServerKey, &key);
      if (response_.has_clusterkey()) security->SetKey(ClusterKey, &response_.clusterkey());
    }
    SecurityLog(kSecurityProgress,
                "Generating the server ticket and key using server key received.\n");
    return InstallEverlastingTicket(ServerKey, key, request_.creds(), clusterName_);
  }

  void UpdateBlacklistInfo() {
    std::vector<uint32_t> uids;
    std::vector<uint64_t> times;
    for (const radi::BlacklistedAeMsg& user : response_.blacklistedaes()) {
      uids.push_back(user.id());
      times.push_back(user.blacklisttime());
    }
    if (!uids.empty()) BlacklistAndClose({.uids = uids, .blacklistTimes = times});
  }

  const bool keepKeys_;
};

class TicketRetrieval
    : public Retrieval<radi::GetServerTicketRequest, radi::GetServerTicketResponse> {
 public:
  TicketRetrieval(const std::string& clusterName, const CredentialsMsg& creds,
                  ServerKeyType keyType)
      : Retrieval("GetServerTicketRequest", radi::GetServerTicketProc, clusterName, creds) {
    request_.set_clustername(clusterName);
    request_.set_keytype(keyType);
  }

 private:
  int Install() override {
    SecurityLog(kSecurityProgress, "Received the server ticket from radi.\n");
    if (!response_.has_serverticket()) return EINVAL;
    return Security::GetSecurityInstance()->SetTicketAndKey(request_.keytype(), clusterName_,
                                                            &response_.serverticket());
  }
};

}  // namespace

std::unique_ptr<ServerKeyRetriever> ServerKeyRetriever::ForServerKey(const std::string& clusterName,
                                                                     const CredentialsMsg& creds,
                                                                     bool keepKeys) {
  return std::make_unique<KeyRetrieval>(clusterName, creds, keepKeys);
}

std::unique_ptr<ServerKeyRetriever> ServerKeyRetriever::ForTicket(const std::string& clusterName,
                                                                  const CredentialsMsg& creds,
                                                                  ServerKeyType keyType) {
  return std::make_unique<TicketRetrieval>(clusterName, creds, keyType);
}

void ServerKeyRetriever::Start(std::unique_ptr<ServerKeyRetriever> retriever,
                               std::span<RpcBinding* const> bindings, uint32_t doneQid,
                               SecurityHelper::Completion done) {
  retriever->bindings_.assign(bindings.begin(), bindings.end());
  retriever->srcCpuQid_ = doneQid;
  retriever->done_ = std::move(done);
  ServerKeyRetriever* self = retriever.release();
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, SendReqToRADI, self, 0,
                            GlobalDispatch::GetMyDispatchId(), &self->globWA_);
}

void ServerKeyRetriever::SendReqToRADI(void* retriever, int /*err*/) {
  auto* self = static_cast<ServerKeyRetriever*>(retriever);
  self->bindings_[self->curBindingIndex_]->SendRequest(
      ProgramId::RADIServer, self->procedureId_, &self->request(), {}, RpcBinding::timeoutSeconds_,
      self->response(), nullptr, ReplyArrived, self, &self->rpcWA_);
}

void ServerKeyRetriever::ReplyArrived(void* retriever, int err) {
  SecurityLog(kSecurityProgress, "Received the call back from the radi request\n");
  static_cast<ServerKeyRetriever*>(retriever)->JudgeReply(err);
}

void ServerKeyRetriever::JudgeReply(int err) {
  const RpcBinding& binding = *bindings_[curBindingIndex_];
  const std::string radi = FormatServerAddress(binding.GetPeer());
  if (err != 0) {
    SecurityLog(kSecurityWarning,
                "RPC to RADI %s failed with error: %d. Will try the next RADI..\n\n", radi.c_str(),
                err);
    return TryNextRADI();
  }

  switch (const int result = status()) {
    case 0:
      return Callback(Install());
    case ESRCH:  // This RADI is becoming master.
    case EROFS:  // Another one is master.
      SecurityLog(kSecurityWarning,
                  "%s RPC to RADI %s failed with status: %d. Will try the next RADI..\n\n",
                  requestName_, radi.c_str(), result);
      return result == ESRCH ? Sleep() : TryNextRADI();
    case EPERM:
      SecurityLog(kSecurityFailure,
                  "%s RPC to RADI %s failed with status: %d. The provided uid %d lacks privileges "
                  "to send this RPC.\n\n",
                  requestName_, radi.c_str(), result, uid_);
      return Callback(result);
    default:
      SecurityLog(kSecurityFailure, "%s RPC to RADI %s failed with status: %d. Exiting..\n\n",
                  requestName_, radi.c_str(), result);
      return Callback(result);
  }
}

void ServerKeyRetriever::TryNextRADI() {
  SecurityLog(kSecurityProgress, "Trying the next RADI.\n");
  if (++curBindingIndex_ == bindings_.size()) return Callback(EROFS);
  SendReqToRADI(this, 0);
}

void ServerKeyRetriever::Sleep() {
  SecurityLog(kSecurityProgress, "Waiting for %d secs as RADI is becoming master.\n",
              MIN_WAITING_TIME_IN_SECS);
  SecurityLog(kSecurityProgress, "Sleeping for %d before retrying for server key\n",
              MIN_WAITING_TIME_IN_SECS);
  GlobalDispatch::AddTimed(MIN_WAITING_TIME_IN_SECS * 1000, SendReqToRADI, this, 0,
                           GlobalDispatch::GetMyDispatchId(), &globWA_);
}

void ServerKeyRetriever::Callback(int result) {
  if (srcCpuQid_ == GlobalDispatch::CpuQ_Rpc) return Finish(this, result);
  SecurityLog(kSecurityProgress, "Dispatching to CPU %d for the call back\n", srcCpuQid_);
  GlobalDispatch::ExecuteAt(srcCpuQid_, Finish, this, result, GlobalDispatch::GetMyDispatchId(),
                            &globWA_);
}

void ServerKeyRetriever::Finish(void* retriever, int result) {
  std::unique_ptr<ServerKeyRetriever> self(static_cast<ServerKeyRetriever*>(retriever));
  const SecurityHelper::Completion done = std::move(self->done_);
  self.reset();
  done(result);
}

int InstallEverlastingTicket(ServerKeyType keyType, const Key& key, const CredentialsMsg& creds,
                             const std::string& clusterName) {
  const TicketTerms terms = {.uid = creds.uid(),
                             .gids = {creds.gids().begin(), creds.gids().end()},
                             .expiryTime = Security::MAX_EXPIRY_TIME};
  TicketAndKey ticket;
  if (int err = Security::GenerateTicketAndKeyUsingServerKey(keyType, key, terms, &ticket)) {
    return err;
  }
  SecurityLog(kSecurityProgress, "Setting the server key and ticket in the ticket and keystore.\n");
  return Security::GetSecurityInstance()->SetTicketAndKey(keyType, clusterName, &ticket);
}

}  // namespace vesk::fs
