#include "client/identity.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/no_destructor.h"
#include "base/thread_local_store.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using ThreadIdentity = std::optional<currentUserInfo>;

void threadStoreDestr(void* thrdMem) { std::destroy_at(static_cast<ThreadIdentity*>(thrdMem)); }

// Not a thread_local: that would be gone before the exit handlers that still close files.
ThreadLocalStore& thrdStore() {
  static NoDestructor<ThreadLocalStore> store(threadStoreDestr);
  return *store;
}

ThreadIdentity* MyIdentityIfAny() {
  return static_cast<ThreadIdentity*>(thrdStore().getLocalStore());
}

ThreadIdentity& MyIdentity() {
  if (ThreadIdentity* identity = MyIdentityIfAny()) return *identity;
  void* memory = thrdStore().createLocalStore(sizeof(ThreadIdentity));
  VESK_CHECK(memory != nullptr);  // Going on would act with the rights of the process user.
  return *new (memory) ThreadIdentity;
}

ThreadIdentity MakeIdentity(uid_t userID, std::span<const gid_t> groupIDList, gid_t egid,
                            const TulmClient* allowedBy) {
  if (userID == kNoUid) return std::nullopt;
  return currentUserInfo{.userID = userID,
                         .groupIDList = {groupIDList.begin(), groupIDList.end()},
                         .egid = egid,
                         .allowedBy = allowedBy};
}

}  // namespace

currentUserInfo* ThreadLocalUserInfo() {
  ThreadIdentity* identity = MyIdentityIfAny();
  return identity != nullptr && identity->has_value() ? &**identity : nullptr;
}

void SetThreadLocalUserInfo(uid_t userID, std::span<const gid_t> groupIDList, gid_t egid,
                            const TulmClient* allowedBy) {
  ThreadIdentity& identity = MyIdentity();
  identity = currentUserInfo{.userID = userID,
                             .groupIDList = {groupIDList.begin(), groupIDList.end()},
                             .egid = egid,
                             .allowedBy = allowedBy};
  TRACE(Client, Debug, "SetThreadLocalUserInfo: set user ID to %lld in thread memory at %p", userID,
        &identity);
}

void SetThreadLocalUserRefused() {
  MyIdentity() = currentUserInfo{.userID = kNoUid, .refused = true};
}

std::optional<currentUserInfo> SaveThreadLocalUserInfo() {
  const ThreadIdentity* identity = MyIdentityIfAny();
  return identity != nullptr ? *identity : std::nullopt;
}

void RestoreThreadLocalUserInfo(std::optional<currentUserInfo> saved) {
  MyIdentity() = std::move(saved);
}

ScopedIdentity::ScopedIdentity(std::optional<currentUserInfo> identity)
    : saved_(std::exchange(MyIdentity(), std::move(identity))) {}

ScopedIdentity::ScopedIdentity(uid_t userID, std::span<const gid_t> groupIDList, gid_t egid,
                               const TulmClient* allowedBy)
    : ScopedIdentity(MakeIdentity(userID, groupIDList, egid, allowedBy)) {}

ScopedIdentity::~ScopedIdentity() { RestoreThreadLocalUserInfo(std::move(saved_)); }

}  // namespace vesk::fs
