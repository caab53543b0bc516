#include "rpc/user_blacklist.h"

#include <memory>
#include <vector>

#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_trace.h"
#include "security.pb.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

// A change whose caller does not wait. It owns its lists and is deleted by its completion.
struct DetachedChange {
  std::vector<uint32_t> uids;
  std::vector<uint64_t> blacklistTimes;
  BlacklistWA wa;
};

void BlacklistAndCloseConnCB(void* arg, int err) {
  const std::unique_ptr<DetachedChange> change(static_cast<DetachedChange*>(arg));
  if (err) RPC_TRACE(0, "Error %d during blacklisting and closing connections", err);
}

void CloseBlacklistedConnections(int iid, int serverId) {
  // Chosen first: closing a binding's last connected connection forgets its ticket, while another
  // may still be authenticating.
  std::vector<std::pair<RpcConnection*, uint32_t>> doomed;
  for (RpcConnection* conn : RpcBindingInstance::Of(iid, serverId).AllConnections()) {
    const Ticket* ticket = conn->binding_->ticketObtained_.get();
    if (ticket && Security::GetSecurityInstance()->IsTicketBlacklisted(ticket)) {
      doomed.emplace_back(conn, ticket->usercreds().uid());
    }
  }
  for (const auto& [conn, uid] : doomed) {
    RPC_TRACE(2, "Closing connection to %s for uid %u because the ticket is blacklisted\n",
              FormatServerAddress(conn->binding_->GetPeer()).c_str(), uid);
    conn->CloseConnection(ECONNABORTED);
  }
}

void BlacklistAndCloseCB(void* arg, int /*err*/) {
  auto* wa = static_cast<BlacklistWA*>(arg);
  BlacklistAndClose(*wa);
  // Nobody runs the queue of a thread that has none.
  if (wa->srcCpuQid == 0) wa->srcCpuQid = GlobalDispatch::GetRPCQid(wa->serverId);
  GlobalDispatch::ExecuteAt(wa->srcCpuQid, wa->cb, wa->cbarg, 0, 0, &wa->dispWA);
}

void RemoveFromBlacklistUsers(void* arg, int /*err*/) {
  Security::GetSecurityInstance()->RemoveBlacklistedAe(static_cast<DetachedChange*>(arg)->uids);
  BlacklistAndCloseConnCB(arg, 0);
}

}  // namespace

void BlacklistAndClose(const BlacklistWA& change) {
  Security::GetSecurityInstance()->UpdateBlacklistedAe(change.uids, change.blacklistTimes,
                                                       change.reinitBlacklist);
  CloseBlacklistedConnections(GlobalDispatch::GetMyInstanceId(), change.serverId);
}

void RpcBinding::BlacklistUsersAndCloseConnections(std::span<const uint32_t> uids,
                                                   std::span<const uint64_t> blacklistTimes,
                                                   bool reinitBlacklist, int serverId) {
  auto* change = new DetachedChange{{uids.begin(), uids.end()},
                                    {blacklistTimes.begin(), blacklistTimes.end()}};
  BlacklistUsersAndCloseConnections(change->uids, change->blacklistTimes, reinitBlacklist,
                                    BlacklistAndCloseConnCB, change, &change->wa, serverId);
}

void RpcBinding::BlacklistUsersAndCloseConnections(std::span<const uint32_t> uids,
                                                   std::span<const uint64_t> blacklistTimes,
                                                   bool reinitBlacklist, CallbackFunc* cb,
                                                   void* cbarg, BlacklistWA* wa, int serverId) {
  *wa = {.cb = cb,
         .cbarg = cbarg,
         .serverId = serverId,
         .uids = uids,
         .blacklistTimes = blacklistTimes,
         .reinitBlacklist = reinitBlacklist};
  GlobalDispatch::SaveCpuQidAndExecuteAt(GlobalDispatch::GetRPCQid(serverId), &wa->srcCpuQid,
                                         BlacklistAndCloseCB, wa, 0, 0, &wa->dispWA);
}

void RpcBinding::RemoveFromBlacklist(std::span<const uint32_t> uids, int serverId) {
  auto* change = new DetachedChange{{uids.begin(), uids.end()}};
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetRPCQid(serverId), RemoveFromBlacklistUsers, change,
                            0, 0, &change->wa.dispWA);
}

}  // namespace vesk::fs
