#include "rpc/ticket_refresh.h"

#include <unordered_set>

#include "base/intrusive_list.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_slabs.h"
#include "rpc/rpc_trace.h"
#include "security.pb.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kMaxRetries = 5;

struct RefreshTicketWA : StackNode {
  static constexpr char kSlabName[] = "RefreshTicketWA";

  RpcBinding* binding = nullptr;
  UpdateAllBindingWA* parent = nullptr;
  uint32_t retryCount = 0;
  RefreshTicketReq request;
  RefreshTicketResp response;
  RpcWorkArea rpcWA;
};

void CountDown(UpdateAllBindingWA* all) {
  if (--all->counter == 0) all->cb(all, all->err);
}

void RefreshTicketCB(void* arg, int err);

void Send(RefreshTicketWA* wa) {
  wa->binding->SendRequest(ProgramId::SecureServer, RefreshTicketProc, &wa->request, {},
                           RpcBinding::timeoutSeconds_, &wa->response, nullptr, RefreshTicketCB, wa,
                           &wa->rpcWA);
}

void RefreshTicketCB(void* arg, int err) {
  auto* wa = static_cast<RefreshTicketWA*>(arg);
  UpdateAllBindingWA* parent = wa->parent;
  const std::string peer = FormatServerAddress(wa->binding->GetPeer());
  if (err == 0) {
    RPC_TRACE(0, "Updated ticket to %sstatus %d\n", peer.c_str(), wa->response.status());
  } else if (++wa->retryCount <= kMaxRetries) {
    RPC_TRACE(0, "Failed to refresh ticket to %s retry %u\n", peer.c_str(), wa->retryCount);
    Send(wa);
    return;
  } else {
    RPC_TRACE(0, "Failed to update ticket to %s error %d\n", peer.c_str(), err);
    parent->err = err;
  }
  RpcSlab<RefreshTicketWA>(parent->serverId).Free(wa);
  CountDown(parent);
}

void RefreshTicket(RpcBinding* binding, const TicketAndKey& ticket, UpdateAllBindingWA* parent) {
  RefreshTicketWA* wa = RpcSlab<RefreshTicketWA>(parent->serverId).Alloc();
  wa->binding = binding;
  wa->parent = parent;
  wa->retryCount = 0;
  wa->request.set_encryptedticket(ticket.encryptedticket());
  ++parent->counter;
  Send(wa);
}

}  // namespace

void RpcBinding::RefreshTicketOnAllBinding(void* arg, int /*err*/) {
  auto* all = static_cast<UpdateAllBindingWA*>(arg);
  all->counter = 1;
  all->err = 0;
  std::unordered_set<RpcBinding*> visited;
  for (Connection* conn : RpcBindingInstance::Of(all->iid, all->serverId).WellKnownConnections()) {
    RpcBinding* binding = conn->binding_;
    if (!visited.insert(binding).second) continue;
    binding->ticket_.InitTicketAndKey(/*overwrite=*/true);
    const auto ticket = binding->ticket_.ticketAndKeyToUse();
    if (ticket && binding->connectState_ != ConnectState::Disconnect) {
      RefreshTicket(binding, *ticket, all);
    }
  }
  CountDown(all);
}

}  // namespace vesk::fs
