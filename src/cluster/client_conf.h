#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_file.h"
#include "base/mutex.h"
#include "cluster/cluster_conf.h"
#include "cluster/core_site.h"

namespace vesk::fs {

class TulmClient;
struct TulmClientInitParams;

// A known cluster and the client that has been made for it. Only the client ever changes.
class FCClusterConfEntry : public ClusterConfEntry {
 public:
  explicit FCClusterConfEntry(ClusterConfEntry entry) : ClusterConfEntry(std::move(entry)) {}

  TulmClient* GetClient() const { return client_; }
  void SetClient(TulmClient* client) { client_ = client; }

 private:
  std::atomic<TulmClient*> client_ = nullptr;
};

// The client's view of its configuration: the table of known clusters, and the options.
//
// Thread-safe. The table only grows, so entries stay valid while the object lives. The public
// fields do not change after construction. Lookups ignore letter case and give null for no match.
class FCClusterConfParser : public CoreSiteOptions {
 public:
  // Starts tracing, then reads the options file and the default cluster list.
  FCClusterConfParser();
  FCClusterConfParser(const std::string& clusterConfPath, bool initGT, bool parseConfOptions);
  // Releases the client of every entry.
  ~FCClusterConfParser();

  FCClusterConfEntry* GetDefaultClusterEntry() EXCLUDES(clusterTableMutex_);
  const char* GetDefaultClusterName();

  FCClusterConfEntry* LookupCluster(const char* cluster) EXCLUDES(clusterTableMutex_);
  // By a RADI's recorded name or dotted address. Port 0 matches any.
  FCClusterConfEntry* LookupCluster(const char* host, int port) EXCLUDES(clusterTableMutex_);
  // By any item of a list of the form host[:port],host[:port].
  FCClusterConfEntry* LookupVeskDBCluster(const char* hosts);

  // These give null when no RADI has an address.
  FCClusterConfEntry* AddCluster(const char* host, int port);  // Named host:port.
  FCClusterConfEntry* AddVeskDBCluster(const char* hosts);     // Named after the first item.
  // A line of the list file `source`, or, without one, a cluster that a caller described.
  FCClusterConfEntry* ParseAndAddCluster(std::string_view line, std::string_view source = {},
                                         int lineNumber = 0) EXCLUDES(clusterTableMutex_);
  // Adds the cluster of a veskfs URI, if it names a host. EINVAL for any other text.
  int ParseURI(const char* uri);

  // ClusterConfEntry::HostPorts; empty for a null entry.
  static std::vector<uint64_t> GetClusterHostPorts(const FCClusterConfEntry* cce);
  // A null client changes nothing. `putClient` is how the destructor releases clients.
  using PutClientFunc = void(TulmClient* client);
  void SetClient(FCClusterConfEntry* cce, TulmClient* clnt, PutClientFunc* putClient);

  // When the default cluster list has changed since either of these last looked, they add its new
  // clusters. 0, or -1 with errno set.
  int RefreshClusters();
  // Also reports up to `num` names, which the caller frees; without a change it writes nothing.
  int GetClusters(char** list, int num, int* count);

  bool initSuccess = false;                                // The cluster list has been read.
  std::unique_ptr<TulmClientInitParams> clientInitParams;  // Null without the options.

 private:
  void ApplyOptions();
  template <typename Predicate>
  FCClusterConfEntry* FindFirst(Predicate matches) EXCLUDES(clusterTableMutex_);
  // Leaves `names` unset when the list has not changed.
  int ReadChangedList(size_t maxNames, std::optional<std::vector<std::string>>* names)
      EXCLUDES(refreshMutex_);

  std::atomic<PutClientFunc*> putClient_ = nullptr;

  Mutex refreshMutex_ ACQUIRED_BEFORE(clusterTableMutex_);
  std::optional<LocalFileTime> lastModified_ GUARDED_BY(refreshMutex_);

  Mutex clusterTableMutex_;
  std::deque<FCClusterConfEntry> clusterTable_ GUARDED_BY(clusterTableMutex_);
};

}  // namespace vesk::fs
