// On whose behalf the calling thread makes its requests.
//
// A thread acts as its client's process user until it is given an identity of its own. That one is
// kept per thread, not per client, and needs no lock.
//
// An identity that a client's rule allowed (a FUSE requester, a handle or a table connection as
// another user) names that client in `allowedBy`. It is that client's answer alone: a call made
// through any other client asks its own rule first, with `TulmClient::MayUse`, and is refused EPERM
// when that client may not act for the user. Library threads (callbacks, flushers, the reaper)
// carry no caller's identity: they act as the process user, and every callback starts so.
//
// For a front: name the client when setting an identity (SetThreadLocalUserInfo, ScopedIdentity),
// and before serving from what a client keeps as the thread's user, or handing the call to a client
// that a link or a file leads to, ask `MayUseThreadIdentity(client)`. Every request asks it
// already (`AddCredentials`) when the identity is another client's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vesk::fs {

class TulmClient;

inline constexpr uid_t kNoUid = static_cast<uid_t>(-1);
inline constexpr gid_t kNoGid = static_cast<gid_t>(-1);

// The identity of a thread.
struct currentUserInfo {
  uid_t userID = 0;
  // When empty, the first request looks the user's groups up and adds `egid` to them.
  std::vector<gid_t> groupIDList;
  // The group of the files that the thread creates; kNoGid for the first of the list.
  gid_t egid = kNoGid;
  // The thread asked to act as a user whom its client may not act for. Its requests fail with
  // EPERM, rather than going out with the rights of the user it had before or of the process.
  bool refused = false;
  // The client whose rule allowed the identity; null for one that the library made itself from
  // credentials that a client had already accepted.
  const TulmClient* allowedBy = nullptr;

  bool operator==(const currentUserInfo&) const = default;
};

// The identity of the process: its own, or on a secure cluster that of its ticket.
struct ProcessIdentity {
  uid_t clientUid = 0;
  uid_t eclientUid = 0;
  gid_t clientGid = 0;
  gid_t clientEgid = 0;
  std::vector<gid_t> clientGids;  // The effective group first.
};

// The calling thread's identity; null when it has none.
currentUserInfo* ThreadLocalUserInfo();

// Gives the calling thread an identity, allowed by `allowedBy`, until it is given another, or ends.
void SetThreadLocalUserInfo(uid_t userID, std::span<const gid_t> groupIDList = {},
                            gid_t egid = kNoGid, const TulmClient* allowedBy = nullptr);

// Makes the calling thread's requests fail with EPERM until it is given another identity.
void SetThreadLocalUserRefused();

// Whether a call through `client` may go out as the calling thread's identity: 0 for a thread
// without one, which acts as that client's process user, else `client.MayUse` of it (0 or EPERM,
// traced). Costs a thread without an identity one load.
[[nodiscard]] int MayUseThreadIdentity(TulmClient& client);

// A copy of the thread's identity, to hand to a ScopedIdentity on this or another thread.
std::optional<currentUserInfo> SaveThreadLocalUserInfo();
// Without a value, the thread acts as the process user again.
void RestoreThreadLocalUserInfo(std::optional<currentUserInfo> saved);

// Lends the calling thread an identity; the one it had comes back whole at the end of the scope.
class ScopedIdentity {
 public:
  // Without a value, or with kNoUid, the thread acts as the process user.
  explicit ScopedIdentity(std::optional<currentUserInfo> identity);
  explicit ScopedIdentity(uid_t userID, std::span<const gid_t> groupIDList = {},
                          gid_t egid = kNoGid, const TulmClient* allowedBy = nullptr);
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;
  ~ScopedIdentity();

 private:
  // The thread's own identity, whose memory lasts while the thread runs: it is looked up once.
  std::optional<currentUserInfo>* const slot_;
  std::optional<currentUserInfo> saved_;
};

// Calls a program's callback as the process user, on whichever thread it runs: no identity that
// the work before it set (a connection's user, a FUSE requester) is lent to what the callback does,
// and the thread has that identity back afterwards.
template <typename Callback, typename... Args>
void CallBack(Callback&& callback, Args&&... args) {
  const ScopedIdentity asProcessUser(std::nullopt);
  std::forward<Callback>(callback)(std::forward<Args>(args)...);
}

}  // namespace vesk::fs
