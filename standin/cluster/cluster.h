#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "standin/cluster/faults.h"
#include "standin/cluster/installation.h"
#include "standin/cluster/options.h"
#include "standin/cluster/store.h"
#include "standin/cluster/streams/consumers.h"
#include "standin/cluster/streams/stream_store.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::radi {
class ContainerInfo;
}

namespace vesk::fs::standin {

// The state of the whole cluster, which lives as long as the process. One mutex guards all of it;
// only file data moves without that.
struct Cluster {
  explicit Cluster(const Options& options);

  // Gives the servers their addresses, on the ports that the process listens on.
  void PlaceMachines(std::span<const uint16_t> ports);
  // The server behind an address, or null.
  Machine* MachineAt(uint64_t address);
  // Throws for an unknown name.
  Machine& MachineNamed(std::string_view name);

  void Stop(Machine& machine);
  void Restart(Machine& machine);

  // Where a container lives, with the stopped servers last and listed as unreachable.
  void Describe(const Container& container, radi::ContainerInfo* info) const;

  const Options options;
  const Installation installation;

  std::mutex mutex;
  std::vector<Machine> radis;
  std::vector<Machine> fileServers;
  Machine* masterRadi = nullptr;
  Store store;
  tables::TableStore tables{store};
  streams::StreamStore streams{store, tables};
  streams::Consumers consumers;
  std::map<std::string, Caller> users;
  int pageLimit = INT_MAX;  // The most entries in a page of any listing.
  Faults faults;
  std::vector<std::shared_ptr<Record>> requests;
  uint64_t arrivals = 0;  // Of the requests recorded, and the number of the last.
};

}  // namespace vesk::fs::standin
