/*
 * Gives the servers of the cluster their addresses, finds them again by address or name, and tells
 * where a container lives. PlaceMachines has to run first: it fills both lists and chooses the
 * master radi. Stop and Restart change the machines' flags and move the master role when needed,
 * and Describe reads those flags to sort a container's servers.
 */
#include "standin/cluster/cluster.h"

#include <stdexcept>

#include "base/server_address.h"
#include "radi.pb.h"

namespace vesk::fs::standin {
namespace {

// A client takes only 127.0.0.1 for its own node, so a local server needs a port of its own. The
// others share the first port and are told apart by the address that was dialled.
constexpr uint32_t kLocalIp = 0x7f000001;
constexpr uint32_t kFirstRadiIp = 0x7f000101;
// The two ranges start 256 apart, so up to 256 radis keep clear of the remote file servers.
constexpr uint32_t kFirstRemoteIp = 0x7f000201;

void DescribeServer(const Machine& machine, Server* server) {
  // Ids start at 1, so fs0 has the id 1.
  server->set_serverid(machine.index + 1);
  server->set_hostname(machine.name);
  server->set_topology("/rack" + std::to_string(machine.index) + "/" + machine.name);
  IPAddress* address = server->add_ips();
  address->set_host(static_cast<int32_t>(IpOf(machine.address)));
  address->set_port(PortOf(machine.address));
  address->set_hostname(machine.name);
}

}  // namespace

// The later initialisers read the members, not `given`, which relies on the header declaring
// options, installation and store in this order.
Cluster::Cluster(const Options& given)
    : options(given), installation(options), store(options, installation.stateDirectory()) {}

void Cluster::PlaceMachines(std::span<const uint16_t> ports) {
  std::vector<uint64_t> radiAddresses;
  for (int i = 0; i < options.radis; ++i) {
    radiAddresses.push_back(MakeServerAddress(kFirstRadiIp + i, ports[0]));
    radis.push_back({"radi" + std::to_string(i), true, i, radiAddresses.back()});
  }
  for (int i = 0; i < options.fileServers; ++i) {
    // A local server needs a port of its own. With three file servers and two ports, fs2 gets a
    // remote address on the first port.
    const bool local = !options.remote && i < std::ssize(ports);
    fileServers.push_back({"fs" + std::to_string(i), false, i,
                           local ? MakeServerAddress(kLocalIp, ports[i])
                                 : MakeServerAddress(kFirstRemoteIp + i, ports[0])});
  }
  // Taken after the loop, because push_back may move the machines. It needs at least one radi, and
  // the list must not grow later.
  masterRadi = &radis.front();
  installation.WriteClusterList(radiAddresses);
}

Machine* Cluster::MachineAt(uint64_t address) {
  for (auto* machines : {&fileServers, &radis}) {
    for (Machine& machine : *machines) {
      if (machine.address == address) return &machine;
    }
  }
  return nullptr;
}

Machine& Cluster::MachineNamed(std::string_view name) {
  for (auto* machines : {&fileServers, &radis}) {
    for (Machine& machine : *machines) {
      if (machine.name == name) return machine;
    }
  }
  throw std::invalid_argument("no server is named '" + std::string(name) + "'");
}

void Cluster::Stop(Machine& machine) {
  machine.stopped = true;
  consumers.Stopped(machine);
  for (Machine& radi : radis) {
    // The first running radi takes over, after which the condition is false for the rest. If none
    // runs, the stopped master stays in place until Restart replaces it.
    if (masterRadi->stopped && !radi.stopped) masterRadi = &radi;
  }
}

void Cluster::Restart(Machine& machine) {
  machine.stopped = false;
  // A former master does not get its role back: if radi1 took over from radi0, it remains master
  // when radi0 returns.
  if (machine.isRadi && masterRadi->stopped) masterRadi = &machine;
}

void Cluster::Describe(const Container& container, radi::ContainerInfo* info) const {
  const Volume& volume = *container.volume;
  info->set_containerid(static_cast<int32_t>(container.cid));
  info->set_volumeid(static_cast<int32_t>(volume.id));
  info->set_namecontainer(&container == volume.root->container);
  if (volume.source) info->set_mirrorcontainer(static_cast<int32_t>(volume.source->root->fid.cid));
  if (container.snapshotId != 0) {
    info->set_snapshotid(static_cast<int32_t>(container.snapshotId));
    info->set_rwcontainerid(static_cast<int32_t>(container.rwCid));
    info->set_rwvolumeid(static_cast<int32_t>(volume.id));
  }
  if (!container.withoutMaster) {
    // The first server in the list is the master, and is named even while it is stopped.
    DescribeServer(fileServers[container.servers.front()], info->mutable_mserver());
  }
  for (const int index : container.servers) {
    const Machine& machine = fileServers[index];
    DescribeServer(machine,
                   machine.stopped ? info->add_unreachableservers() : info->add_aservers());
  }
  // Appending after the loop puts stopped servers last: with servers 0, 1 and 2, of which 1 is
  // stopped, aservers holds 0, 2, 1.
  info->mutable_aservers()->MergeFrom(info->unreachableservers());
}

}  // namespace vesk::fs::standin
