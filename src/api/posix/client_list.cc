#include "api/posix/client_list.h"

#include <algorithm>
#include <list>
#include <memory>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/thread.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "location/cid_cache.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

// A soft mount lets the calls that are still stuck give up before the client is destroyed.
constexpr auto kUnusedUntilSoftMount = 30min;
constexpr auto kUnusedUntilFreed = 60min;

struct ListedClient {
  std::unique_ptr<TulmClient> client;
  FCClusterConfEntry* cce = nullptr;  // Null for a private client.
  // Nobody can be given it any more, and it has had no user since.
  bool retired = false;
};
using Clients = std::list<ListedClient>;

Mutex clientListMutex;
CondVar clientRetired;

Clients& g_clientList() REQUIRES(clientListMutex) {
  static NoDestructor<Clients> clients;
  return *clients;
}

// Whether the reaper runs; it is started by the first retirement.
bool reaperStarted GUARDED_BY(clientListMutex) = false;

Clients::iterator Find(const TulmClient* client) REQUIRES(clientListMutex) {
  return std::ranges::find(g_clientList(), client,
                           [](const ListedClient& listed) { return listed.client.get(); });
}

void Unlist(Clients::iterator listed, Clients* doomed) REQUIRES(clientListMutex) {
  FCClusterConfEntry* cce = listed->cce;
  if (cce != nullptr && cce->GetClient() == listed->client.get()) cce->SetClient(nullptr);
  doomed->splice(doomed->end(), g_clientList(), listed);
}

// Whether a connect may still be given the client: only the shared one of its cluster, while it is
// not marked for the cleaner.
bool MayBeHandedOut(const ListedClient& listed) {
  return listed.cce != nullptr && listed.cce->GetClient() == listed.client.get() &&
         !listed.client->IsMarkedForDisconnect();
}

std::chrono::milliseconds UnusedFor(const TulmClient& client) {
  if (client.numConnected() != 0) return 0ms;
  return std::chrono::milliseconds(static_cast<int64_t>(WallMillis() - client.disconnectedTime()));
}

// Moves the retired clients whose work has ended to `doomed`; returns whether any is left.
bool TakeIdleRetired(Clients* doomed) REQUIRES(clientListMutex) {
  bool busyLeft = false;
  for (auto next = g_clientList().begin(); next != g_clientList().end();) {
    const auto listed = next++;
    if (!listed->retired) continue;
    if (listed->client->WorkEnded()) {
      Unlist(listed, doomed);
    } else {
      busyLeft = true;
    }
  }
  return busyLeft;
}

bool AnyRetired() REQUIRES(clientListMutex) {
  return std::ranges::any_of(g_clientList(), &ListedClient::retired);
}

void RunReaper() {
  for (;;) {
    Clients doomed;  // Outlives the lock.
    MutexLock lock(clientListMutex);
    while (!AnyRetired()) clientRetired.Wait(clientListMutex);
    // Right after a retirement its work is likely still under way.
    clientRetired.WaitFor(clientListMutex, kRetiredClientLook);
    TakeIdleRetired(&doomed);
  }
}

// Destroys what is done with; the reaper takes the rest.
void Retire(Clients::iterator listed, Clients* doomed) REQUIRES(clientListMutex) {
  FCClusterConfEntry* cce = listed->cce;
  if (cce != nullptr && cce->GetClient() == listed->client.get()) cce->SetClient(nullptr);
  listed->retired = true;
  // Started at the first retirement, so that the process has the same threads from then on.
  if (!reaperStarted) {
    reaperStarted = StartDetachedThread("vesk-reaper", RunReaper) == 0;
    if (!reaperStarted) TRACE(LibHdfsApiSupport, Err, "Could not start the client reaper");
  }
  if (TakeIdleRetired(doomed)) clientRetired.SignalAll();
}

}  // namespace

TulmClient* JoinSharedClient(FCClusterConfEntry* cce) {
  MutexLock lock(clientListMutex);
  TulmClient* client = cce->GetClient();
  if (client == nullptr) return nullptr;
  if (client->IsMarkedForDisconnect()) {
    cce->SetClient(nullptr);
    return nullptr;
  }
  client->IncConnected();
  return client;
}

int AddClient(TulmClient* client, FCClusterConfEntry* cce) {
  if (client == nullptr) {
    TRACE(LibHdfsApiSupport, Debug, "Cannot add null client to the global list");
    return -1;
  }
  MutexLock lock(clientListMutex);
  if (Find(client) != g_clientList().end()) return 0;
  g_clientList().push_back({std::unique_ptr<TulmClient>(client), cce});
  if (cce != nullptr) cce->SetClient(client);
  return 0;
}

void LeaveClient(TulmClient* client) {
  Clients doomed;  // Outlives the lock.
  MutexLock lock(clientListMutex);
  // Under the lock, so that no other user's leave can destroy the client in between.
  client->MarkDisconnect();
  const auto listed = Find(client);
  if (listed == g_clientList().end() || listed->retired) return;
  // A client that may still be handed out can gain users again; one that may not can only lose
  // them, so none is left once the count reads 0.
  if (client->numConnected() == 0 && !MayBeHandedOut(*listed)) Retire(listed, &doomed);
}

size_t ListedClients() {
  MutexLock lock(clientListMutex);
  return g_clientList().size();
}

int RemoveAndPurgeClient(TulmClient* client) {
  if (client == nullptr) {
    TRACE(LibHdfsApiSupport, Debug, "null client");
    return -1;
  }
  Clients doomed;  // Outlives the lock.
  MutexLock lock(clientListMutex);
  if (const auto listed = Find(client); listed != g_clientList().end()) {
    Unlist(listed, &doomed);
  } else {
    TRACE(LibHdfsApiSupport, Debug, "client not found");
  }
  return 0;
}

void CleanupStaleClients() {
  Clients doomed;  // Outlives the lock.
  MutexLock lock(clientListMutex);
  for (auto next = g_clientList().begin(); next != g_clientList().end();) {
    const auto listed = next++;
    const auto unused = UnusedFor(*listed->client);
    if (unused <= kUnusedUntilSoftMount) continue;
    if (CidCache& cidCache = listed->client->cidCache(); cidCache.hardMount()) {
      cidCache.ClearHardMount();
    } else if (unused > kUnusedUntilFreed && listed->client->WorkEnded()) {
      Unlist(listed, &doomed);
    }
  }
}

int StartStaleClientCleaner(Duration interval) {
  Settings().g_honorDisconnect = true;
  return StartDetachedThread("vesk-cleaner", [interval] {
    TRACE(LibHdfsApiSupport, Debug,
          "Started stale clients cleaner with clean up interval %d seconds", interval / 1s);
    for (;;) {
      SleepFor(interval);
      CleanupStaleClients();
    }
  });
}

}  // namespace vesk::fs::posix
