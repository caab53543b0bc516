/*
 * Gives each file server a stable index, identified by its first binding. Enter and Find turn a
 * server message into bindings and look for the first of them, trying the index noted in the
 * binding before searching the table. Only Enter adds a server, and it also updates the host name.
 */
#include "location/server_table.h"

#include "base/server_address.h"
#include "common.pb.h"
#include "location/bindings.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {

FServer::FServer(const Server& server, std::vector<RpcBinding*> bindings)
    : rpcBinding_(std::move(bindings)) {
  for (const IPAddress& address : server.ips()) {
    // If the first binding uses port 7000, an address on port 7001 is left out here and is
    // reachable only through its own binding.
    if (address.port() == port()) addresses_.push_back(MakeServerAddress(address.host(), port()));
  }
}

uint16_t FServer::port() const { return binding()->port_; }

int ServerTable::Enter(const Server& server) {
  std::vector<RpcBinding*> bindings = BindingsTo(clusterName_, server);
  // This keeps the promise that an FServer has at least one binding, on which port() and binding()
  // rely.
  if (bindings.empty()) return kNone;
  int idx = IndexOf(bindings.front());
  if (idx == kNone) idx = AddServer(server, std::move(bindings));

  // The first non-empty host name wins, also for a server already known; without one the earlier
  // name stays.
  for (const IPAddress& address : server.ips()) {
    if (address.hostname().empty()) continue;
    (*this)[idx].setHostname(address.hostname());
    break;
  }
  return idx;
}

int ServerTable::Find(const Server& server) {
  const std::vector<RpcBinding*> bindings = BindingsTo(clusterName_, server);
  return bindings.empty() ? kNone : IndexOf(bindings.front());
}

// The index in the binding is only a hint, since the other clients of the process write theirs
// there too.
int ServerTable::IndexOf(RpcBinding* first) {
  const int hint = first->serverIdx;
  // The range check must come first, as the index may stem from a larger table.
  if (Has(hint) && (*this)[hint].binding() == first) {
    TRACE(Cidcache, Debug, "PopulateEntry: Matched binding %p with index %lld and host IP %s",
          first, hint, PeerText(first));
    return hint;
  }
  TRACE(Cidcache, Debug, "PopulateEntry: Mismatch of server index %lld of binding %p, for peer %s",
        hint, first, PeerText(first));
  for (int idx = 1; idx < serverCount(); ++idx) {
    if ((*this)[idx].binding() != first) continue;
    TRACE(Cidcache, Debug, "PopulateEntry: Found binding %p with index %lld and host IP %s", first,
          idx, PeerText(first));
    NoteIndexInBindings(idx);
    return idx;
  }
  return kNone;
}

int ServerTable::AddServer(const Server& server, std::vector<RpcBinding*> bindings) {
  // Read before the insertion: with two servers serverCount() is 3, and the new one lands in slot
  // 2, which is index 3.
  const int idx = serverCount();
  const FServer& added = serverTab_.emplace_back(server, std::move(bindings));
  NoteIndexInBindings(idx);

  TRACE(Cidcache, Debug,
        "PopulateEntry: Adding binding %p with server index %lld for peer with %lld IPs:",
        added.binding(), idx, added.addresses().size());
  for (const uint64_t address : added.addresses()) {
    TRACE(Cidcache, Debug, "PopulateEntry: binding <%p> IP address: %s", added.binding(),
          FormatServerAddress(address));
  }
  return idx;
}

void ServerTable::NoteIndexInBindings(int idx) {
  // This overwrites indexes noted by other tables, whose IndexOf then falls back on its search.
  for (RpcBinding* binding : (*this)[idx].bindings()) binding->serverIdx = idx;
}

}  // namespace vesk::fs
