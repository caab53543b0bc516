#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "location/server_table.h"

namespace vesk::fs {

namespace radi {
class ContainerInfo;
}

// Where one container lives and which of its replicas to use. Servers are indexes into the cache's
// ServerTable, and times are seconds since the epoch.
//
// Not thread-safe: ContainerCache guards it.
class ContainerLocation {
 public:
  static constexpr size_t MaxReplicas = 7;

  struct Replica {
    int server = ServerTable::kNone;
    int64_t lastEnodev = 0;  // When the server last denied holding the container; 0 for never.
  };

  // Takes the replicas of `cinfo`: those on this host, then the others by their distance from
  // `topology`, the unreachable ones last. Returns false, and changes nothing, when none of them
  // has an address.
  bool PopulateEntry(uint32_t cid, radi::ContainerInfo cinfo, const std::string& topology,
                     ServerTable& servers, int64_t now);

  // The master for an update, else the first usable replica; kNone when nothing can be used.
  int GetServerIndex(uint32_t cid, bool isUpdate, const ServerTable& servers, int64_t now);

  // Of the replicas that have not lately answered ENODEV, the one whose server was marked down
  // longest ago; kNone when there is none.
  int LongestMarkedDown(const ServerTable& servers, int64_t now) const;

  uint32_t CountUsable(const ServerTable& servers, int64_t now) const;
  bool Holds(int server) const;

  // They return whether the location is now worthless. Only a server that Holds() can be removed.
  [[nodiscard]] bool NoteEnodev(int server, bool isUpdate, int64_t now);
  [[nodiscard]] bool Remove(int server, bool isUpdate);

  bool Expired(int64_t now) const;

  std::span<const Replica> replicas() const { return std::span(replicas_).first(numServers_); }
  int master() const { return master_; }

  bool noDelete = false;  // Pinned.
  bool isSnap = false;
  bool isMirror = false;
  bool onMasterFailover = false;  // Reads go to the master too, since replicas may lag.
  std::optional<std::string> srcCluster;

 private:
  size_t PositionOf(int server) const;
  bool ShouldRemoveEntry(bool isUpdate, int removedServerIdx) const;
  bool SticksToMaster(uint32_t cid, const ServerTable& servers, int64_t now);
  void TraceOrder(uint32_t cid, const ServerTable& servers) const;

  std::array<Replica, MaxReplicas> replicas_;
  size_t numServers_ = 0;
  int master_ = ServerTable::kNone;
  bool receivedEnodev_ = false;
  int64_t addedTime_ = 0;
};

}  // namespace vesk::fs
