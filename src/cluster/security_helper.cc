#include "cluster/security_helper.h"

#include <algorithm>
#include <optional>

#include "base/awaited_result.h"
#include "base/errors.h"
#include "base/install_root.h"
#include "cluster/cluster_conf.h"
#include "cluster/server_key_retriever.h"
#include "security/security.h"
#include "security/security_log.h"
#include "security/stores.h"

namespace vesk::fs {
namespace {

using Bindings = std::span<RpcBinding* const>;

Security& MySecurity() { return *Security::GetSecurityInstance(); }

bool IsSecure(const std::string& clusterName) {
  return MySecurity().clusterOptions().IsSecurityEnabled(clusterName.c_str());
}

bool AreUsable(Bindings bindings) {
  return !bindings.empty() && std::ranges::count(bindings, nullptr) == 0;
}

std::optional<std::string> DefaultClusterName() {
  ClusterConfParser parser;
  const char* name = parser.GetDefaultClusterName();
  return name ? std::optional<std::string>(name) : std::nullopt;
}

uint32_t CallersQueue() {
  return std::max(GlobalDispatch::GetMyCpuQid(), GlobalDispatch::CpuQ_Rpc);
}

int PrepareKeyRetrieval(Bindings bindings, const std::string& clusterName,
                        std::unique_ptr<ServerKeyRetriever>* retriever) {
  if (int err = SecurityHelper::LoadVeskServerTicketEntries()) return err;
  TicketAndKey ticket;
  if (int err = MySecurity().GetTicketAndKeyForCluster(RadiKey, clusterName, &ticket)) return err;
  if (!AreUsable(bindings)) return EINVAL;
  // The cluster list is read here, since resolving its host names would hold up the RPC thread.
  *retriever = ServerKeyRetriever::ForServerKey(clusterName, ticket.usercreds(),
                                                /*keepKeys=*/DefaultClusterName() == clusterName);
  return 0;
}

}  // namespace

std::string SecurityHelper::GetServerTicketFileLocation() {
  return InstallPath("conf/veskserverticket");
}

int SecurityHelper::LoadVeskServerTicketEntries() {
  return MySecurity().SetTicketAndKeyFile(GetServerTicketFileLocation());
}

int SecurityHelper::AddNewVeskServerTicketEntries() {
  return MySecurity().AddNewVeskServerTicketEntries(GetServerTicketFileLocation());
}

int SecurityHelper::CheckTicketPresence(const std::string& clusterName, ServerKeyType keyType) {
  TicketAndKey ticket;
  return MySecurity().GetTicketAndKeyForCluster(keyType, clusterName, &ticket);
}

int SecurityHelper::CheckKeyPresence(ServerKeyType keyType) {
  Key key;
  return MySecurity().GetKey(keyType, &key);
}

int SecurityHelper::PopulateVkfsUtilsTicket(const std::string& serverTicketFileLocation) {
  Security& security = MySecurity();
  if (int err = security.SetTicketAndKeyFile(serverTicketFileLocation)) {
    SecurityLog(kSecurityFailure, "Failed to set the server ticket file %s, err (%d) %s\n",
                serverTicketFileLocation.c_str(), err, SystemErrorText(err));
    return -1;
  }
  const std::optional<std::string> cluster = DefaultClusterName();
  TicketAndKey ticket;
  if (int err = cluster ? security.GetTicketAndKeyForCluster(RadiKey, *cluster, &ticket) : ENOENT) {
    SecurityLog(kSecurityFailure, "Could not find ticketandkey entry err (%d) %s\n", err,
                SystemErrorText(err));
    return -1;
  }
  security.SetKey(VkfsUtilKey, &ticket.userkey());
  const CredentialsMsg& creds = ticket.usercreds();
  if (creds.gids().empty()) return -1;
  return InstallEverlastingTicket(VkfsUtilKey, ticket.userkey(), creds, *cluster) == 0 ? 0 : -1;
}

int SecurityHelper::PopulateVeskServerKeyAwait(Bindings bindings, const std::string& clusterName) {
  SecurityLog(kSecurityProgress, "Call to populate the server key for cluster %s.\n",
              clusterName.c_str());
  if (!IsSecure(clusterName)) return 0;
  if (CheckTicketPresence(clusterName, ServerKey) == 0) {
    SecurityLog(kSecurityWarning, "Server Ticket already present.\n");
    return 0;
  }
  std::unique_ptr<ServerKeyRetriever> retriever;
  if (int err = PrepareKeyRetrieval(bindings, clusterName, &retriever)) return err;

  SecurityLog(kSecurityProgress,
              "Dispatching the sync call to populate the server key to RpC CPU\n");
  AwaitedResult result;
  ServerKeyRetriever::Start(std::move(retriever), bindings, GlobalDispatch::CpuQ_Rpc, [&](int err) {
    SecurityLog(kSecurityProgress, "Waking up the sync populate server key call\n");
    result.Set(err);
  });
  return result.Wait();
}

void SecurityHelper::PopulateVeskServerKey(Bindings bindings, const std::string& clusterName,
                                           bool checkKeyPresence, Completion done) {
  SecurityLog(kSecurityProgress, "Call to populate the server key for cluster %s.\n",
              clusterName.c_str());
  if (!IsSecure(clusterName)) return done(0);
  const int absence =
      checkKeyPresence ? CheckKeyPresence(ServerKey) : CheckTicketPresence(clusterName, ServerKey);
  if (absence == 0) return done(0);
  std::unique_ptr<ServerKeyRetriever> retriever;
  if (int err = PrepareKeyRetrieval(bindings, clusterName, &retriever)) return done(err);

  SecurityLog(kSecurityProgress, "Dispatching the async call to populate server key to RPC CPU\n");
  ServerKeyRetriever::Start(std::move(retriever), bindings, CallersQueue(), std::move(done));
}

void SecurityHelper::PopulateVeskServerTicket(Bindings bindings, const std::string& curClusterName,
                                              const std::string& targetClusterName,
                                              ServerKeyType keyType, Completion done) {
  SecurityLog(kSecurityProgress, "Call to populate the ticket for cluster %s.\n",
              targetClusterName.c_str());
  if (!IsSecure(curClusterName) || CheckTicketPresence(targetClusterName, keyType) == 0) {
    return done(0);
  }
  TicketAndKey ticket;
  if (int err = MySecurity().GetTicketAndKeyForCluster(RadiKey, curClusterName, &ticket)) {
    return done(err);
  }
  if (!IsUsableKeyType(keyType) || !AreUsable(bindings)) return done(EINVAL);

  SecurityLog(kSecurityProgress, "Dispatching the async call to populate ticket to RPC CPU\n");
  ServerKeyRetriever::Start(
      ServerKeyRetriever::ForTicket(targetClusterName, ticket.usercreds(), keyType), bindings,
      CallersQueue(), std::move(done));
}

}  // namespace vesk::fs
