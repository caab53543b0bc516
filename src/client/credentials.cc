#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/thread.h"
#include "client/fid_cache.h"
#include "client/identity.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/uid_cache.h"
#include "client/user_database.h"
#include "common.pb.h"
#include "location/cid_cache.h"
#include "security.pb.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Returns 0 or an errno value.
int ReadSupplementaryGroups(std::vector<gid_t>* gids) {
  int count = getgroups(0, nullptr);
  if (count < 0) return errno;
  TRACE(Client, Debug, "InitCreds: number of groups = %lld", count);
  if (count == 0) return 0;
  gids->resize(count);
  count = getgroups(count, gids->data());
  gids->resize(std::max(count, 0));
  return count < 0 ? errno : 0;
}

void PutEffectiveGroupFirst(gid_t egid, std::vector<gid_t>& gids) {
  for (const gid_t gid : gids) TRACE(Client, Debug, "Added gid %lld", gid);
  const auto index = static_cast<size_t>(std::ranges::find(gids, egid) - gids.begin());
  if (index == gids.size()) {
    TRACE(Client, Debug, "effective gid not found - adding");
    gids.push_back(egid);
  } else {
    TRACE(Client, Debug, "effective gid %lld found in the group list", egid);
    if (index > 0) TRACE(Client, Debug, "effective gid moved to top from index %d", index);
  }
  std::swap(gids.front(), gids[index]);
}

// Gives an identity that came without groups those of its user.
int CompleteGroups(UidCache& uidCache, currentUserInfo& user) {
  if (!user.groupIDList.empty()) return 0;
  if (uidCache.getGroups(user.userID, &user.groupIDList) != 0) {
    TRACE(Client, Err, "Could not retrieve group information for uid %lld", user.userID);
    return EINVAL;
  }
  if (user.egid != kNoGid && !containsGid(user.egid, user.groupIDList)) {
    user.groupIDList.push_back(user.egid);
  }
  return 0;
}

void SetUser(uid_t uid, std::span<const gid_t> gids, gid_t ownerGid, CredentialsMsg* creds,
             SetattrMsg* sattr) {
  creds->set_uid(uid);
  creds->mutable_gids()->Add(gids.begin(), gids.end());
  if (sattr != nullptr) {
    sattr->set_uid(uid);
    sattr->set_gid(ownerGid);
  }
}

}  // namespace

// A process whose groups cannot be read still has its own ids.
void TulmClient::InitCreds() {
  ProcessIdentity identity{.clientUid = getuid(),
                           .eclientUid = geteuid(),
                           .clientGid = getgid(),
                           .clientEgid = getegid()};
  if (int err = ReadSupplementaryGroups(&identity.clientGids)) {
    TRACE(Client, Err, "Failed to get group information %s(%lld)", STRERROR(err), err);
  }
  TRACE(Client, Debug, "InitCreds: default user ID = %llu", identity.eclientUid);
  PutEffectiveGroupFirst(identity.clientEgid, identity.clientGids);
  PublishIdentity(std::move(identity));
}

int TulmClient::UpdateCredentials() {
  TicketAndKey ticket;
  Security* security = Security::GetSecurityInstance();
  if (int err = security->GetTicketAndKeyForCluster(ServerKey, clusterName_, &ticket)) {
    TRACE(Client, Err, "Failed to get ticket Info error %d", err);
    // The code alone names no file; where there is none, or it holds nothing for this cluster, the
    // line before gives no cause either.
    if (err == ENOENT) TRACE_TEXT(Client, Err, security->WhyNoTicket(clusterName_));
    return err;
  }

  const CredentialsMsg& user = ticket.usercreds();
  ProcessIdentity identity = *processIdentity();
  if (user.gids().empty()) {
    TRACE(Client, Err, "Failed to get groups info.");
  } else {
    identity.clientGid = identity.clientEgid = user.gids(0);
    identity.clientGids.assign(user.gids().begin(), user.gids().end());
  }
  identity.clientUid = identity.eclientUid = user.uid();
  TRACE(Client, Debug, "Default uid set to secure uid = %llu", user.uid());
  PublishIdentity(std::move(identity));
  ticketInUse_ = ticket.encryptedticket();
  return 0;
}

bool TulmClient::IsTicketReplaced() const {
  Security* security = Security::GetSecurityInstance();
  if (security->IsTicketFileUpdated()) return true;
  // The file no longer looks new when a connection or another client has read it first.
  TicketAndKey ticket;
  return !ticketInUse_.empty() &&
         security->GetTicketAndKeyForCluster(ServerKey, clusterName_, &ticket) == 0 &&
         ticket.encryptedticket() != ticketInUse_;
}

void TulmClient::PublishIdentity(ProcessIdentity identity) {
  const FidCache::Walker walker =
      fidCache_->WalkerOf(identity.clientUid, identity.clientGids, identity.clientGid);
  auto snapshot = std::make_shared<const ProcessIdentity>(std::move(identity));
  MutexLock lock(mutex_);
  processWalker_.store(uint64_t{snapshot->clientUid} << 32 | walker, std::memory_order_release);
  identity_.swap(snapshot);
}

// An identity that this client allowed, or that the library made from credentials a client had
// accepted, goes out as it is: the door of each call has asked this client already, and what began
// under a grant (a flush of written pages) must end even when the grant lapses. One that another
// client allowed has not been asked of this one.
bool TulmClient::MayUseHere(const currentUserInfo& user) {
  return user.allowedBy == nullptr || user.allowedBy == this || MayUse(user) == 0;
}

// Follows the choices of AddCredentials. A thread named by its ids alone, as the FUSE daemon names
// each requester anew, gets its groups completed here as AddCredentials would complete them, so
// that the lookup before a walk and the entry after it name the same walker.
uint32_t TulmClient::PathWalker(const char* userName) {
  if (userName != nullptr) return fidCache_->WalkerNamed(userName);
  const uint64_t process = processWalker_.load(std::memory_order_acquire);
  currentUserInfo* user = ThreadLocalUserInfo();
  if (user == nullptr || user->userID == process >> 32) return static_cast<uint32_t>(process);
  if (user->refused) return FidCache::kUncachedWalker;
  if (!MayUseHere(*user)) return FidCache::kUncachedWalker;
  if (CompleteGroups(*uidCache_, *user) != 0) return FidCache::kUncachedWalker;
  return fidCache_->WalkerOf(user->userID, user->groupIDList, user->egid);
}

std::shared_ptr<const ProcessIdentity> TulmClient::processIdentity() const {
  MutexLock lock(mutex_);
  return identity_;
}

uid_t TulmClient::clientUid() const {
  // Every call of the file interfaces asks it: read from the word published with the identity, not
  // under the client's mutex.
  return static_cast<uid_t>(processWalker_.load(std::memory_order_acquire) >> 32);
}

int TulmClient::AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* sattr) {
  creds->Clear();
  if (setSeperateAuditPath_) creds->set_loginseperateauditpath(true);
  creds->set_isprivilegedprocess(isPrivilegedProcess_);

  if (userName != nullptr) {
    UserAndGroups user;
    if (AddCredsForUsername(userName, &user.uid, &user.gids) != 0) return EINVAL;
    SetUser(user.uid, user.gids, user.gids.front(), creds, sattr);
    return 0;
  }

  const auto process = processIdentity();
  currentUserInfo* user = ThreadLocalUserInfo();
  if (user == nullptr || user->userID == process->clientUid) {
    SetUser(process->clientUid, process->clientGids, process->clientGid, creds, sattr);
    return 0;
  }
  if (user->refused) return EPERM;
  if (!MayUseHere(*user)) return EPERM;

  TRACE(Client, Debug,
        "AddCredentials: Setting user ID as %lld in credentials from thread storage at %p in "
        "thread %lld",
        user->userID, user, GetMyThreadId());
  if (int err = CompleteGroups(*uidCache_, *user)) return err;
  const gid_t ownerGid = user->egid != kNoGid ? user->egid : user->groupIDList.front();
  SetUser(user->userID, user->groupIDList, ownerGid, creds, sattr);
  return 0;
}

int TulmClient::AddCredsForUsername(const char* username, uid_t* uid, std::vector<gid_t>* gids) {
  if (username == nullptr) {
    const auto process = processIdentity();
    *uid = process->clientUid;
    *gids = process->clientGids;
    return 0;
  }
  if (Settings().resolveUserAtServer) {
    return cidCache_->GetUserInfoFromRADI(username, uid, gids) == 0 ? 0 : -1;
  }
  std::optional<UserAndGroups> user = GetGroupsForUsername(username);
  if (!user) return -1;
  *uid = user->uid;
  *gids = std::move(user->gids);
  return 0;
}

void TulmClient::SetThreadLocalDefaultUserInfo() {
  const auto process = processIdentity();
  TRACE(Client, Debug, "SetThreadLocalDefaultUserInfo: setting default user ID of %lld",
        process->clientUid);
  SetThreadLocalUserInfo(process->clientUid, process->clientGids, kNoGid, this);
}

uid_t TulmClient::GetThreadLocalUserId() const {
  const currentUserInfo* user = ThreadLocalUserInfo();
  return user != nullptr ? user->userID : clientUid();
}

bool TulmClient::IsPartOfGroup(uid_t uid, gid_t gid) {
  std::vector<gid_t> gids;
  return uidCache_->getGroups(uid, &gids) == 0 && containsGid(gid, gids);
}

}  // namespace vesk::fs
