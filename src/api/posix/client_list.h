// The clients that the C interfaces have been given, and their end.
//
// Thread-safe. The list's mutex also guards which client a cluster entry shares, so that no client
// is handed out while it is being freed. It is a leaf: clients are destroyed without it.
#pragma once

#include "base/clock.h"

namespace vesk::fs {
class FCClusterConfEntry;
class TulmClient;
}  // namespace vesk::fs

namespace vesk::fs::posix {

// The client that the users of a cluster share, counting one more of them. Null when there is none,
// or when it is waiting for the cleaner.
TulmClient* JoinSharedClient(FCClusterConfEntry* cce);

// Takes a client over, unless it is on the list. With `cce` it becomes that cluster's shared one.
// Returns 0, or -1 for null.
int AddClient(TulmClient* client, FCClusterConfEntry* cce = nullptr);

// Destroys a client if it is on the list. Returns 0, or -1 for null.
int RemoveAndPurgeClient(TulmClient* client);

// From now on a client that a user has left is given to no new one, and a thread frees it once it
// has been without users for an hour. Returns 0 or an error.
[[nodiscard]] int StartStaleClientCleaner(Duration interval);

// One round of that thread.
void CleanupStaleClients();

}  // namespace vesk::fs::posix
