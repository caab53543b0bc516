#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "base/messages.h"
#include "cluster/security_helper.h"
#include "rpc/rpc_work_area.h"
#include "security.pb.h"

namespace vesk::fs {

// One retrieval: asks each RADI in turn until one answers, and installs what that one sends.
//
// Once started it owns itself and runs on the main RPC thread, so it needs no lock.
class ServerKeyRetriever {
 public:
  // The wait before a RADI that is becoming master is asked again.
  static constexpr int MIN_WAITING_TIME_IN_SECS = 3;

  // For the cluster's server key, with which it makes the cluster's ServerKey ticket. The key
  // itself is only kept with `keepKeys`, since the key store has room for one cluster's.
  static std::unique_ptr<ServerKeyRetriever> ForServerKey(const std::string& clusterName,
                                                          const CredentialsMsg& creds,
                                                          bool keepKeys);
  // For a ready-made ticket.
  static std::unique_ptr<ServerKeyRetriever> ForTicket(const std::string& clusterName,
                                                       const CredentialsMsg& creds,
                                                       ServerKeyType keyType);

  // `bindings` is not empty. `done` runs on the queue `doneQid`, after the retrieval is freed.
  static void Start(std::unique_ptr<ServerKeyRetriever> retriever,
                    std::span<RpcBinding* const> bindings, uint32_t doneQid,
                    SecurityHelper::Completion done);

  virtual ~ServerKeyRetriever() = default;

 protected:
  ServerKeyRetriever(const char* requestName, uint16_t procedureId, uint32_t uid)
      : requestName_(requestName), procedureId_(procedureId), uid_(uid) {}

  virtual const MessageLite& request() const = 0;
  virtual MessageLite* response() = 0;
  virtual int status() const = 0;
  // Stores what a response of status 0 holds.
  virtual int Install() = 0;

 private:
  static void SendReqToRADI(void* retriever, int err);
  static void ReplyArrived(void* retriever, int err);
  static void Finish(void* retriever, int result);

  void JudgeReply(int err);
  void TryNextRADI();
  void Sleep();
  void Callback(int result);

  const char* const requestName_;
  const uint16_t procedureId_;
  const uint32_t uid_;
  std::vector<RpcBinding*> bindings_;
  size_t curBindingIndex_ = 0;
  uint32_t srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
  SecurityHelper::Completion done_;
  GlobalDispatchWA globWA_;
  RpcWorkArea rpcWA_;
};

// Makes and stores a ticket for the user of `creds` that never expires.
[[nodiscard]] int InstallEverlastingTicket(ServerKeyType keyType, const Key& key,
                                           const CredentialsMsg& creds,
                                           const std::string& clusterName);

}  // namespace vesk::fs
