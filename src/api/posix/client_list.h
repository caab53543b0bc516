// The clients that the C interfaces have been given, and their end.
//
// A client is retired once nobody can be given it any more and its last user has left: a private
// one at once, a shared one once the stale-client cleaner runs (from then on a client that a user
// has left is given to no new one). A retired client is destroyed as soon as its work has ended
// (TulmClient::WorkEnded): at its last user's leave, or else by the `vesk-reaper` thread, which
// looks at the retired clients that are still busy every kRetiredClientLook. So no client that a
// buffer or an open file still needs is destroyed, and none that is done with waits for the
// cleaner.
//
// Thread-safe. The list's mutex also guards which client a cluster entry shares, so that no client
// is handed out while it is being freed. It is a leaf: clients are destroyed without it.
#pragma once

#include <cstddef>

#include "base/clock.h"

namespace vesk::fs {
class FCClusterConfEntry;
class TulmClient;
}  // namespace vesk::fs

namespace vesk::fs::posix {

// How often the reaper looks again at retired clients whose work has not ended.
constexpr auto kRetiredClientLook = 1s;

// The client that the users of a cluster share, counting one more of them. Null when there is none,
// or when it is waiting for the cleaner.
TulmClient* JoinSharedClient(FCClusterConfEntry* cce);

// Takes a client over, unless it is on the list. With `cce` it becomes that cluster's shared one.
// Returns 0, or -1 for null.
int AddClient(TulmClient* client, FCClusterConfEntry* cce = nullptr);

// One user leaves the client (TulmClient::MarkDisconnect). A client that this leaves without users
// and that nobody can be given any more is retired, and destroyed if its work has ended: the
// caller must not touch it again.
void LeaveClient(TulmClient* client);

// How many clients are on the list, retired ones included: what the process holds of them.
size_t ListedClients();

// Destroys a client if it is on the list. Returns 0, or -1 for null.
int RemoveAndPurgeClient(TulmClient* client);

// From now on a client that a user has left is given to no new one. A thread looks at the clients
// every `interval`: one without users for 30 minutes is switched to a soft mount, so that its stuck
// calls give up, and one without users for 60 minutes whose work has ended is destroyed. Returns 0
// or an error.
[[nodiscard]] int StartStaleClientCleaner(Duration interval);

// One round of that thread.
void CleanupStaleClients();

}  // namespace vesk::fs::posix
