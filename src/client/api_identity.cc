#include "client/api_identity.h"

#include <optional>
#include <unordered_map>

#include "base/check.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "client/identity.h"
#include "client/startup.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "security.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr auto kNameLife = 30s;

// The names of users or of groups. The lock is a leaf; the system is asked outside it.
class IdToNameTable {
 public:
  explicit IdToNameTable(const char* kind) : kind_(kind) {}

  std::optional<std::string> IdLookup(int id) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const IdEntry* entry = FindValid(id);
    return entry != nullptr ? std::optional(entry->name) : std::nullopt;
  }

  // A valid entry stays as it is.
  void IdInsert(int id, const std::string& name) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (FindValid(id) != nullptr) return;
    entries_[id] = {name, DeadlineAfter(kNameLife)};
    TRACE(ApiCommon, Debug, "IdInsert: Inserted %s, %lld", name, id);
  }

 private:
  struct IdEntry {
    std::string name;
    MonotonicClock::time_point expiry;
  };

  const IdEntry* FindValid(int id) REQUIRES(mutex_) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) return nullptr;
    const IdEntry& entry = found->second;
    if (MonotonicClock::now() >= entry.expiry || entry.name.empty()) {
      entries_.erase(found);
      return nullptr;
    }
    TRACE(ApiCommon, Debug, "IdLookup: Found %s: %s, id: %lld", kind_, entry.name, id);
    return &entry;
  }

  const char* const kind_;
  Mutex mutex_;
  std::unordered_map<int, IdEntry> entries_ GUARDED_BY(mutex_);
};

bool MayImpersonate(TulmClient* client, uid_t uid) {
  if (!client->PerformImpersonationCheck()) {
    if (client->IsSecurityEnabled()) {
      TRACE(ApiCommon, Debug, "ApiCommonSetThreadUser: userID set to %u", uid);
    }
    return true;
  }
  return client->UserValidForOperation(uid, apiCommonGetUserName(static_cast<int>(uid)).c_str());
}

}  // namespace

int apiCommonSetThreadUser(TulmClient* client, ApiCommonUserInfo* userInfo) {
  TRACE(ApiCommon, Debug,
        "ApiCommonSetThreadUser: Obtaining the object info for UserInfo object %p", userInfo);
  if (userInfo == nullptr || !userInfo->isImpersonatedUser()) {
    client->SetThreadLocalDefaultUserInfo();
    return 0;
  }
  const uid_t uid = userInfo->getUserID();
  if (!client->ImpersonationEnabled()) {
    // Running another user's call with the process's rights would give it rights it never had, so
    // only the process's own user is served, and with the process's own groups.
    if (client->MayActAs(uid) != 0) return kErrImpersonationRefused;
    if (!client->ImpersonationEnabled()) {
      TRACE(ApiCommon, Debug,
            "ApiCommonSetThreadUser: Setting to default user because impersonation is not enabled");
      client->SetThreadLocalDefaultUserInfo();
      return 0;
    }
  }

  if (!MayImpersonate(client, uid)) {
    TRACE(ApiCommon, Err,
          "ApiCommonSetThreadUser: User %u is not authorized to perform this operation, check the "
          "impersonation configuration",
          uid);
    return kErrImpersonationRefused;
  }
  SetThreadLocalUserInfo(uid, userInfo->getGroupIDList(), kNoGid, client);
  return 0;
}

int apiCommonGetUserInfo(TulmClient* client, ApiCommonUserInfo* userInfo) {
  TRACE(ApiCommon, Debug, "GetUserInfo: Getting info for object %p\n", userInfo);
  VESK_CHECK(clientInit());
  const char* name = userInfo->getUserName();
  if (name == nullptr) {
    TRACE(ApiCommon, Err,
          "ApiCommonGetUserInfo: Unable to get the value of userName field of VeskUserInfo object");
    return -1;
  }

  TRACE(ApiCommon, Debug, "GetUserInfo: Getting user info for user %s", name);
  CredentialsMsg creds;
  if (int err = client->AddCredentials(&creds, userInfo->isImpersonatedUser() ? name : nullptr)) {
    return err;
  }
  const std::span<const gid_t> gids(creds.gids().data(), creds.gids().size());
  const int err = gids.empty() ? 0 : userInfo->setGroupIDList(gids);
  userInfo->setUserID(creds.uid());
  return err;
}

std::string apiCommonGetUserName(int uid) {
  static NoDestructor<IdToNameTable> uidToNameTable("user");
  if (auto known = uidToNameTable->IdLookup(uid)) return *std::move(known);
  std::string name = GetUserName(uid);
  uidToNameTable->IdInsert(uid, name);
  TRACE(ApiCommon, Debug, "GetUserName: Inserting to uid-table %s, %lld", name, uid);
  return name;
}

std::string apiCommonGetGroupName(int gid) {
  static NoDestructor<IdToNameTable> gidToNameTable("group");
  if (auto known = gidToNameTable->IdLookup(gid)) return *std::move(known);
  std::string name = GetGroupName(gid);
  gidToNameTable->IdInsert(gid, name);
  TRACE(ApiCommon, Debug, "GetGroupName: Inserting to gid-table %s, %lld", name, gid);
  return name;
}

int apiCommonInitSpoofedUser(const char* /*spoofedUserName*/, int /*spoofedUid*/,
                             const char* /*spoofedGroupName*/, int /*spoofedGid*/) {
  return 0;
}

void apiCommonCleanupSpoofedUser() {}

}  // namespace vesk::fs
