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
};
using Clients = std::list<ListedClient>;

Mutex clientListMutex;

Clients& g_clientList() REQUIRES(clientListMutex) {
  static NoDestructor<Clients> clients;
  return *clients;
}

Clients::iterator Find(const TulmClient* client) REQUIRES(clientListMutex) {
  return std::ranges::find(g_clientList(), client,
                           [](const ListedClient& listed) { return listed.client.get(); });
}

void Unlist(Clients::iterator listed, Clients* doomed) REQUIRES(clientListMutex) {
  FCClusterConfEntry* cce = listed->cce;
  if (cce != nullptr && cce->GetClient() == listed->client.get()) cce->SetClient(nullptr);
  doomed->splice(doomed->end(), g_clientList(), listed);
}

std::chrono::milliseconds UnusedFor(const TulmClient& client) {
  if (client.numConnected() != 0) return 0ms;
  return std::chrono::milliseconds(static_cast<int64_t>(WallMillis() - client.disconnectedTime()));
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
    } else if (unused > kUnusedUntilFreed) {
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
