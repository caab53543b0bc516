#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "location/radi_environment.h"
#include "location/radi_list.h"
#include "location/unreachable_radi_file.h"

namespace vesk::fs {

namespace radi {
class ContainerRootLookupResponse;
}

// Knows a cluster's RADIs and which of them to ask, and keeps that list current from the cluster
// list file and from the master. It makes single tries; RadiCall strings them together.
//
// Thread-safe. `radiMtx_` is never held across a call or a sleep, and comes before the transport's
// binding lock.
class RadiConnection {
 public:
  using MessageLite = google::protobuf::MessageLite;

  RadiConnection(std::string clusterName, RadiEnvironment environment);

  // Enters the RADIs at these address words, those that the node knows as unreachable last.
  void Init(std::span<const uint64_t> radiIps) EXCLUDES(radiMtx_);

  bool hardMount() const { return hardMount_.load(std::memory_order_relaxed); }
  void SetHardMount() { hardMount_ = true; }
  void SetHardMountUnlessDisabled();
  void ClearHardMount() { hardMount_ = false; }

  // The current or the master RADI; null when there is none.
  RpcBinding* GetCurrentRadiBindingLocked(bool needsMaster) EXCLUDES(radiMtx_);

  // The same, after the look at the cluster list file that is due now and then.
  RpcBinding* ChooseRadi(bool needsMaster) EXCLUDES(radiMtx_);

  // One try. Returns the transport's result, or EPIPE for a null `radi`. Without a reply `resp` is
  // left empty.
  int SendReqToRADI(RpcBinding* radi, uint16_t radiProcId, const MessageLite& req,
                    MessageLite* resp) const;

  // Counts a try and steps on from the RADI that failed. Once the list has been walked twice it
  // looks for new RADIs or sleeps. Returns whether all have been tried since the list last changed.
  bool MoveToNextRadi(RpcBinding* failed, int* numTries, bool moveMaster) EXCLUDES(radiMtx_);

  // Adopts the list of RADIs in a reply, if it carries one.
  void copyRadiIPsFromMaster(const radi::ContainerRootLookupResponse& resp) EXCLUDES(radiMtx_);

 private:
  void SetUnreachableRadis() REQUIRES(radiMtx_);
  void PersistUnreachableRadis(std::span<RpcBinding* const> radis) const;

  bool ClaimPeriodicReread() EXCLUDES(radiMtx_);
  // The addresses of the list, for a line that says what was tried.
  std::string ListedRadis() const REQUIRES(radiMtx_);
  // For the thread that has set `rereadingRadiInfo_`, which it clears. True when the list changed.
  bool rereadRadiInfo() EXCLUDES(radiMtx_);
  std::vector<RpcBinding*> FindNewRadis() EXCLUDES(radiMtx_);
  bool AddThoseThatAnswer(std::span<RpcBinding* const> newRadis) EXCLUDES(radiMtx_);
  bool AppendRadi(RpcBinding* radi) EXCLUDES(radiMtx_);

  const std::string clusterName_;
  const RadiEnvironment environment_;
  const UnreachableRadiFile unreachableRadiFile_;
  std::atomic<bool> hardMount_ = false;

  Mutex radiMtx_;
  RadiList list_ GUARDED_BY(radiMtx_);
  bool allRadiServersChecked_ GUARDED_BY(radiMtx_) = false;
  bool rereadingRadiInfo_ GUARDED_BY(radiMtx_) = false;
  int64_t radiConfLastCheckedTime_ GUARDED_BY(radiMtx_);
  time_t radiConfFileMtime_ GUARDED_BY(radiMtx_);
};

}  // namespace vesk::fs
