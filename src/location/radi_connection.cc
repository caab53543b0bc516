/*
 * Keeps a cluster's ordered RADI list current and steps through it when tries fail. A request
 * takes a binding from ChooseRadi, goes out through SendReqToRADI and, after a failure, has
 * MoveToNextRadi advance the position. New RADIs come from the cluster list file, reread when its
 * modification time changes, and from whole lists carried in replies, which copyRadiIPsFromMaster
 * adopts. `rereadingRadiInfo_` admits one rereading thread at a time, while the others go on with
 * the list as it stands. The RADIs best avoided are written to a shared file, which Init reads to
 * order its first list.
 */
#include "location/radi_connection.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/clock.h"
#include "base/errors.h"
#include "base/server_address.h"
#include "cluster/cluster_conf.h"
#include "location/bindings.h"
#include "location/settings.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kWalksBeforeGivingUp = 2;

// -1 when the cluster list file cannot be read.
time_t getRadiConfFileMtime() {
  // A file that disappears or comes back changes this value too, so callers treat either as a
  // modification.
  struct stat status;
  return stat(DefaultClusterConfPath().c_str(), &status) == 0 ? status.st_mtime : -1;
}

void TraceOrder(const RadiList& list, bool rearranged) {
  for (size_t i = 0; i < list.size(); ++i) {
    TRACE(Cidcache, Debug, "%sradi index %d : %s", rearranged ? "Rearranged " : "", i,
          PeerText(list.bindings()[i]));
  }
}

}  // namespace

// `unreachableRadiFile_` is built from the member `environment_`, since the parameter has been
// moved from by then; `environment_` must therefore stay declared before it. Recording the file's
// time here means that only later modifications lead to a reread.
RadiConnection::RadiConnection(std::string clusterName, RadiEnvironment environment)
    : clusterName_(std::move(clusterName)),
      environment_(std::move(environment)),
      unreachableRadiFile_(environment_.sharedDirectory),
      radiConfLastCheckedTime_(WallSeconds()),
      radiConfFileMtime_(getRadiConfFileMtime()) {}

// Addresses beyond the first RadiTabSz are ignored. The reordering happens under the same lock as
// the filling, so no other thread can pick a RADI from the unsorted list.
void RadiConnection::Init(std::span<const uint64_t> radiIps) {
  MutexLock lock(radiMtx_);
  for (const uint64_t address : radiIps.first(std::min(radiIps.size(), RadiList::RadiTabSz))) {
    list_.Append(BindingTo(clusterName_, address));
  }
  SetUnreachableRadis();
}

void RadiConnection::SetHardMountUnlessDisabled() {
  if (!IsHardMountDisabled()) SetHardMount();
}

// ---- Tries and failover ----

RpcBinding* RadiConnection::GetCurrentRadiBindingLocked(bool needsMaster) {
  MutexLock lock(radiMtx_);
  return list_.Current(needsMaster);
}

// The thread that claims the reread carries it out before its own request, so that request already
// benefits from the RADIs found. The result can be ignored because the binding is looked up afresh
// afterwards.
RpcBinding* RadiConnection::ChooseRadi(bool needsMaster) {
  if (ClaimPeriodicReread()) {
    TRACE(Cidcache, Debug, "RADI conf file was modified, re-reading RADI info");
    rereadRadiInfo();
  }
  return GetCurrentRadiBindingLocked(needsMaster);
}

int RadiConnection::SendReqToRADI(RpcBinding* radi, uint16_t radiProcId, const MessageLite& req,
                                  MessageLite* resp) const {
  // Cleared before the null check, so that a response object reused from an earlier try cannot
  // show old data when there is no RADI to ask.
  resp->Clear();
  if (radi == nullptr) return errno = EPIPE;

  TRACE(Cidcache, Debug, "Sending RPC to RADI: %s", PeerText(radi));
  const int err = environment_.send(radi, radiProcId, req, resp);
  if (err != 0) {
    TRACE(Cidcache, Debug, "Received error %s(%lld) while trying to reach RADI: %s", STRERROR(err),
          err, PeerText(radi));
    // Drops whatever the failed send may have put into the response, so that callers never read a
    // status from it.
    resp->Clear();
  }
  return err;
}

bool RadiConnection::MoveToNextRadi(RpcBinding* failed, int* numTries, bool moveMaster) {
  MutexLock lock(radiMtx_);
  // The first failure of a call that uses an established master position leaves that position
  // alone, so the same RADI is asked once more. From the second failure on, the position moves.
  const bool secondChance = moveMaster && list_.MasterKnown() && *numTries == 0;
  if (!secondChance) list_.MovePast(failed, moveMaster);
  // With three RADIs, the counts 1 to 6 return here and the seventh goes on to the reread or the
  // sleep. An empty list makes the limit 0, so the very first failure goes on.
  if (++*numTries <= kWalksBeforeGivingUp * static_cast<int>(list_.size())) {
    return allRadiServersChecked_;
  }

  allRadiServersChecked_ = true;
  // Setting the flag under the lock claims the reread; a thread that finds it already set takes
  // the sleeping path instead.
  const bool reread = !rereadingRadiInfo_ && getRadiConfFileMtime() != radiConfFileMtime_;
  if (reread) {
    rereadingRadiInfo_ = true;
    TRACE(Cidcache, Debug,
          "None of the RADIs are reachable and RADI conf file was modified, Re-reading RADI info");
  }
  // Composed while the lock is still held, because the list may change before the message is
  // written.
  const std::string tried = ListedRadis();
  // rereadRadiInfo takes this mutex itself and makes blocking calls, so the lock must be released
  // first.
  lock.Unlock();

  if (reread && rereadRadiInfo()) {
    // The count is cut back so that the caller gets another walk. Say four RADIs failed nine times
    // and the list grew to five: the count drops to 5, and the next five failures, 6 to 10, stay
    // within the new limit of 10.
    lock.Lock();
    *numTries = std::min(*numTries, static_cast<int>(list_.size()));
    return false;
  }
  // The system's own line below says that the list is empty whatever it holds: this one says
  // what was tried, and where to look.
  TRACE(Cidcache, Err,
        "Cluster %s cannot be reached: no RADI answers at %s. Check that the cluster is running, "
        "and that %s names its RADIs",
        clusterName_, tried.empty() ? "(no address)" : tried, DefaultClusterConfPath());
  TRACE(Cidcache, Err, "MoveToNextRadi: No RADI entries, cannot run, sleeping 5 seconds!");
  BackoffSleep(5s);
  // The flag is read again after the sleep, since another thread may have cleared it meanwhile by
  // changing the list.
  lock.Lock();
  return allRadiServersChecked_;
}

std::string RadiConnection::ListedRadis() const {
  std::string text;
  for (RpcBinding* radi : list_.bindings()) {
    if (radi == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += PeerText(radi);
  }
  return text;
}

// ---- The master's list, and what the node's other processes are told of it ----

void RadiConnection::copyRadiIPsFromMaster(const radi::ContainerRootLookupResponse& resp) {
  if (resp.ipports().empty()) return;

  // The unreachable RADIs are the last of the list; only their number is given.
  const int numActive = resp.ipports_size() - resp.unreachableipports_size();
  std::vector<RpcBinding*> active;
  std::vector<RpcBinding*> unreachable;
  // With five addresses of which two are unreachable, indexes 0 to 2 are active and 3 and 4
  // unreachable. Entries past RadiTabSz are not looked at, so an overlong list loses its
  // unreachable tail first.
  for (int i = 0; i < std::min<int>(resp.ipports_size(), RadiList::RadiTabSz); ++i) {
    const IPPort& host = resp.ipports(i);
    const std::vector<uint32_t> ips(host.hosts().begin(), host.hosts().end());
    RpcBinding* radi = BindingTo(clusterName_, ips, host.port());
    TRACE(Cidcache, Debug, "Received Radi Ip : %s", PeerText(radi));
    if (radi != nullptr) (i < numActive ? active : unreachable).push_back(radi);
  }

  MutexLock lock(radiMtx_);
  // Both steps run under one lock, so that when two threads adopt lists, the file ends up matching
  // the later adoption.
  PersistUnreachableRadis(list_.Adopt(std::move(active), std::move(unreachable)));
  allRadiServersChecked_ = false;
}

void RadiConnection::PersistUnreachableRadis(std::span<RpcBinding* const> radis) const {
  std::vector<uint64_t> addresses;
  for (RpcBinding* radi : radis) addresses.push_back(radi->GetPeer());
  unreachableRadiFile_.Write(clusterName_, addresses);
}

void RadiConnection::SetUnreachableRadis() {
  TraceOrder(list_, /*rearranged=*/false);
  const std::vector<uint64_t> addresses = unreachableRadiFile_.Read(clusterName_);
  if (addresses.empty()) {
    TRACE(Cidcache, Debug, "No unreachable radi information in %s found for cluster %s",
          unreachableRadiFile_.path(), clusterName_);
    return;
  }
  // Moving every RADI to the end would leave the order as it was, so there is nothing to do.
  if (addresses.size() == list_.size()) return;

  std::vector<RpcBinding*> unreachable;
  for (const uint64_t address : addresses) {
    unreachable.push_back(BindingTo(clusterName_, address));
    TRACE(Cidcache, Info, "UnReachable radi %s found in file %s", FormatServerAddress(address),
          unreachableRadiFile_.path());
  }
  list_.MoveToEnd(unreachable);
  TraceOrder(list_, /*rearranged=*/true);
}

// ---- The cluster list file ----

bool RadiConnection::ClaimPeriodicReread() {
  const int64_t now = WallSeconds();
  MutexLock lock(radiMtx_);
  // An empty list is checked on every call, without waiting for the period to pass.
  if (now <= radiConfLastCheckedTime_ + radiRereadPeriodInSec && list_.size() > 0) return false;
  radiConfLastCheckedTime_ = now;
  // Leaves the recorded modification time untouched, so a change made during the running reread is
  // still noticed by a later check.
  if (rereadingRadiInfo_) return false;

  const time_t mtime = getRadiConfFileMtime();
  // Stores the new time and compares the old one with it in a single step. A true result obliges
  // the caller to run rereadRadiInfo, which releases the claim.
  rereadingRadiInfo_ = std::exchange(radiConfFileMtime_, mtime) != mtime;
  return rereadingRadiInfo_;
}

bool RadiConnection::rereadRadiInfo() {
  const std::vector<RpcBinding*> newRadis = FindNewRadis();
  const bool changed = !newRadis.empty() && AddThoseThatAnswer(newRadis);
  MutexLock lock(radiMtx_);
  // Cleared whatever the outcome, and only after the calls are done; if it stayed set, no further
  // reread could start.
  rereadingRadiInfo_ = false;
  return changed;
}

std::vector<RpcBinding*> RadiConnection::FindNewRadis() {
  ClusterConfParser parser;
  TRACE(Cidcache, Debug, "Rereading RADI conf file");
  const ClusterConfEntry* entry = parser.GetNextEntry();
  while (entry != nullptr && entry->name_ != clusterName_) entry = parser.GetNextEntry();
  if (entry == nullptr) {
    TRACE(Cidcache, Err, "RADI conf file doesn't have entry for the cluster %s", clusterName_);
    return {};
  }

  std::vector<RpcBinding*> newRadis;
  // Taken only after the file has been parsed, to protect the lookups in `list_`.
  MutexLock lock(radiMtx_);
  for (const RADIHost& host : entry->vec_) {
    RpcBinding* radi = BindingTo(clusterName_, host.ips_, host.port_);
    if (radi == nullptr) {
      TRACE(Cidcache, Debug, "Binding to IP %s port %u is NULL", FormatIp(host.ips_.front()),
            host.port_);
    } else if (list_.Contains(radi)) {
      TRACE(Cidcache, Debug, "RADI %s already exists in RADI info", PeerText(radi));
    } else {
      newRadis.push_back(radi);
      // The list could not hold more than this many additions even if it were empty.
      if (newRadis.size() == RadiList::RadiTabSz) break;
    }
  }
  if (newRadis.empty()) {
    TRACE(Cidcache, Debug, "No new RADIs found, not updating RADIs info");
  } else {
    TRACE(Cidcache, Debug, "Found %d new RADIs", newRadis.size());
  }
  return newRadis;
}

// Stops at the first RADI that sends the whole list, which makes the file's other entries moot.
bool RadiConnection::AddThoseThatAnswer(std::span<RpcBinding* const> newRadis) {
  radi::ContainerRootLookupRequest req;
  req.set_srcclustername(clusterName_);
  req.set_wantradiips(true);

  bool changed = false;
  for (RpcBinding* radi : newRadis) {
    radi::ContainerRootLookupResponse resp;
    if (const int err = environment_.send(radi, radi::ContainerRootLookupProc, req, &resp)) {
      TRACE(Cidcache, Err, "Failed to reach new RADI, error %s(%lld), RADI: %s", STRERROR(err), err,
            PeerText(radi));
      continue;
    }
    TRACE(Cidcache, Debug, "Received Radi Ips from %s", PeerText(radi));
    // Any reply proves the RADI reachable, so it is added even if its status is an error. Adding
    // it before its list is adopted also keeps it as a stale member when that list does not name
    // it.
    if (!AppendRadi(radi)) {
      TRACE(Cidcache, Debug, "Updated RADIs info for the cluster %s", clusterName_);
      break;
    }
    changed = true;
    if (resp.status() != 0) {
      TRACE(Cidcache, Debug, "ContainerLookup Failed, error %s(%lld), RADI: %s",
            STRERROR(resp.status()), resp.status(), PeerText(radi));
    } else if (!resp.ipports().empty()) {
      copyRadiIPsFromMaster(resp);
      TRACE(Cidcache, Debug, "Updated RADIs info for the cluster %s", clusterName_);
      break;
    }
  }
  if (!changed) {
    TRACE(Cidcache, Debug, "None of the new RADIs are reachable, not updating RADIs info");
  }
  return changed;
}

bool RadiConnection::AppendRadi(RpcBinding* radi) {
  MutexLock lock(radiMtx_);
  if (!list_.Append(radi)) return false;
  // There is now a RADI that has not been tried, so MoveToNextRadi must stop reporting the list as
  // exhausted.
  allRadiServersChecked_ = false;
  return true;
}

}  // namespace vesk::fs
