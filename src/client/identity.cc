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

// The calling thread's identity once it was looked up, so that the identity that every call sets
// is found with one load. Trivially destroyed, and cleared when the store lets the block go, which
// happens on the block's own thread.
constinit thread_local ThreadIdentity* myIdentity = nullptr;

void threadStoreDestr(void* thrdMem) {
  if (myIdentity == thrdMem) myIdentity = nullptr;
  std::destroy_at(static_cast<ThreadIdentity*>(thrdMem));
}

// Not a thread_local: that would be gone before the exit handlers that still close files.
ThreadLocalStore& thrdStore() {
  static NoDestructor<ThreadLocalStore> store(threadStoreDestr);
  return *store;
}

ThreadIdentity* MyIdentityIfAny() {
  if (myIdentity == nullptr) myIdentity = static_cast<ThreadIdentity*>(thrdStore().getLocalStore());
  return myIdentity;
}

ThreadIdentity& MyIdentity() {
  if (ThreadIdentity* identity = MyIdentityIfAny()) return *identity;
  void* memory = thrdStore().createLocalStore(sizeof(ThreadIdentity));
  VESK_CHECK(memory != nullptr);  // Going on would act with the rights of the process user.
  myIdentity = new (memory) ThreadIdentity;
  return *myIdentity;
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

ScopedIdentity::ScopedIdentity(std::optional<currentUserInfo> identity) : slot_(&MyIdentity()) {
  // Most calls come as the process user and stay so: then there is nothing to save or to lend.
  if (identity.has_value() || slot_->has_value())
    saved_ = std::exchange(*slot_, std::move(identity));
}

ScopedIdentity::ScopedIdentity(uid_t userID, std::span<const gid_t> groupIDList, gid_t egid,
                               const TulmClient* allowedBy)
    : ScopedIdentity(MakeIdentity(userID, groupIDList, egid, allowedBy)) {}

ScopedIdentity::~ScopedIdentity() {
  if (saved_.has_value() || slot_->has_value()) *slot_ = std::move(saved_);
}

}  // namespace vesk::fs
