/*
 * Finds or makes the client for a cluster that is named by host, cluster name, URI, path or
 * database host list. Each way to connect checks for a forked child, runs init and resolves its
 * argument to a cluster entry. GetClient then joins the shared client of that entry, or makes one
 * under tulmClientCreateMutex and hands it to the client list. init has to come before the lookups
 * through ccp(), which may give null until then.
 */
#include "api/posix/registry.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "api/boundary.h"
#include "api/posix/bootstrap.h"
#include "api/posix/client_list.h"
#include "api/posix/options.h"
#include "base/handle_registry.h"
#include "base/mutex.h"
#include "base/text.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "cluster/cluster_conf.h"
#include "cluster/cluster_uri.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

Mutex tulmClientCreateMutex;

TulmClient* NoClient(int err) {
  errno = err;
  return nullptr;
}

// Every way to connect asks first, before it takes any lock: in a forked child a lock may have
// been held by a thread that the child does not have.
bool ConnectRefused() { return CreateRefused("Connecting") != 0; }

// Each caller rules out null first. Case is ignored, so "Default" counts too.
bool IsDefault(const char* host) { return EqualsIgnoreCase(host, "default"); }

TulmClient* NewClient(FCClusterConfEntry* cce, bool shared) REQUIRES(tulmClientCreateMutex) {
  const std::vector<uint64_t> radis = cce->HostPorts();
  if (radis.empty()) return NoClient(EINVAL);

  ProcessOptions& options = Options();
  int err = 0;
  std::unique_ptr<TulmClient> made =
      TulmClient::GetClient({.clusterName = cce->name_.c_str(),
                             .ips = radis,
                             .dontCache = options.disableNameCache,
                             .clientInitParams = &options.clientInitParams,
                             .env = options.g_jniEnv},
                            &err);
  // errno gets a positive code whatever the sign of `err`, and EINVAL when there is neither a
  // client nor an error, so that a null result does not go with an errno of 0.
  if (made == nullptr) return NoClient(err != 0 ? std::abs(err) : EINVAL);

  made->IncConnected();  // Before the cleaner can see it.
  TulmClient* client = made.release();
  // The list owns the client from here on. A private one is added without its entry, so it is not
  // listed as the shared client of that cluster.
  AddClient(client, shared ? cce : nullptr);
  return client;
}

TulmClient* GetClient(FCClusterConfEntry* cce, bool newInstance) {
  // Callers pass the result of a lookup on unchecked; a cluster that was not found arrives here as
  // null and becomes ENOENT.
  if (cce == nullptr) return NoClient(ENOENT);
  const auto join = [&] { return newInstance ? nullptr : JoinSharedClient(cce); };
  // Making a client may wait for ever for a cluster that is down, which must not hold up the rest.
  if (TulmClient* client = join()) return client;
  MutexLock lock(tulmClientCreateMutex);
  // Another thread may have made the shared client between the first attempt and the lock. Without
  // this second look the cluster could get two.
  if (TulmClient* client = join()) return client;
  return NewClient(cce, /*shared=*/!newInstance);
}

TulmClient* ConnectByName(const char* clusterName) {
  if (ConnectRefused()) return NoClient(ECHILD);
  if (!IsText(clusterName)) return NoClient(EINVAL);
  if (int err = init()) return NoClient(err);
  return GetClient(ccp()->LookupCluster(clusterName), /*newInstance=*/false);
}

TulmClient* ConnectToClusterOf(std::string_view path) {
  if (ConnectRefused()) return NoClient(ECHILD);
  // Comes before the parsing, since a path such as "/a/b" takes the default cluster's name from
  // the configuration, which is not there before init.
  if (int err = init()) return NoClient(err);
  const std::optional<std::string> name = parseClusterName(path);
  return name ? ConnectByName(name->c_str()) : NoClient(ENOENT);
}

}  // namespace

TulmClient* GetTulmClient(const char* clusterName, int* retErr) {
  TulmClient* client = ConnectByName(clusterName);
  // errno counts only after a failure. After a success it may hold an older value, so 0 is
  // reported instead.
  Report(client != nullptr ? 0 : errno, retErr);
  return client;
}

TulmClient* connectCluster(const char* cluster, int* err) { return GetTulmClient(cluster, err); }

TulmClient* connectCluster(const char* host, uint16_t port, bool newInstance) {
  if (ConnectRefused()) return NoClient(ECHILD);
  if (int err = init()) return NoClient(err);
  if (!IsText(host)) return NoClient(EINVAL);
  // Tested before the lookup, so "default" is not taken for a host name, and `port` has no effect
  // on it.
  if (IsDefault(host)) return GetClient(ccp()->GetDefaultClusterEntry(), newInstance);
  FCClusterConfEntry* cce = ccp()->LookupCluster(host, port);
  // A host that the cluster list does not know gets an entry of its own, so it can be connected to
  // without being listed.
  return GetClient(cce != nullptr ? cce : ccp()->AddCluster(host, port), newInstance);
}

void TraceHostWithoutAddress(const char* call, const char* host) {
  FCClusterConfParser* conf = ccp();
  if (host == nullptr || IsDefault(host) || conf == nullptr) return;
  if (conf->LookupCluster(host) != nullptr) {
    TRACE(LibHdfsApiSupport, Err,
          "%s is the name of a cluster in %s; %s takes the host of one of its RADIs, or "
          "\"default\" for the first cluster of the list",
          host, DefaultClusterConfPath(), call);
  } else {
    TRACE(LibHdfsApiSupport, Err, "The host %s has no address, and is no RADI of a cluster in %s",
          host, DefaultClusterConfPath());
  }
}

void TraceUnknownCluster(const char* name) {
  FCClusterConfParser* conf = ccp();
  if (name == nullptr || conf == nullptr || conf->LookupCluster(name) != nullptr) return;
  TRACE(LibHdfsApiSupport, Err, "There is no cluster %s in the cluster list %s", name,
        DefaultClusterConfPath());
}

TulmClient* connectVeskDBCluster(const char* hosts) {
  if (ConnectRefused()) return NoClient(ECHILD);
  if (getDbClientConf() != 0) return nullptr;
  if (int err = init()) return NoClient(err);
  if (hosts == nullptr) return NoClient(EINVAL);
  if (IsDefault(hosts)) return GetClient(ccp()->GetDefaultClusterEntry(), /*newInstance=*/false);
  FCClusterConfEntry* cce = ccp()->LookupVeskDBCluster(hosts);
  return GetClient(cce != nullptr ? cce : ccp()->AddVeskDBCluster(hosts), /*newInstance=*/false);
}

TulmClient* connectVeskDBClusterDefault(const char* hosts) {
  if (ConnectRefused()) return NoClient(ECHILD);
  if (int err = init()) return NoClient(err);
  // "/" lies outside the cluster path prefix, so parseClusterName answers it with the default
  // cluster.
  return hosts != nullptr ? connectVeskDBCluster(hosts) : ConnectToClusterOf("/");
}

TulmClient* connectPath(const char* uri) {
  if (!IsText(uri)) {
    TRACE(LibHdfsApiSupport, Err, "NULL uri");
    return NoClient(EINVAL);
  }
  if (*uri == '/') return ConnectToClusterOf(uri);

  ClusterUri parsed;
  if (int err = ParseClusterUri(uri, &parsed)) return NoClient(err);
  if (!parsed.host.empty()) {
    return connectCluster(parsed.host.c_str(), static_cast<uint16_t>(parsed.port),
                          /*newInstance=*/false);
  }
  const std::string_view text = uri;
  // Without a host, the rest of the URI is read like a path. The start is clamped because substr
  // throws when it lies past the end.
  return ConnectToClusterOf(text.substr(std::min(text.size(), TulmClient::kUriPrefix.size())));
}

std::optional<std::string> parseClusterName(std::string_view uri) {
  if (uri.starts_with(TulmClient::kClusterPathPrefix)) {
    // "/vesk/alpha/x" gives "alpha". "/vesk/" alone leaves no names and ends in nullopt, because
    // the default cluster belongs to the other branch only.
    const auto names = SplitWords(uri.substr(TulmClient::kClusterPathPrefix.size()), "/");
    if (!names.empty()) return std::string(names.front());
  } else if (const char* name = getDefaultClusterName()) {
    return name;
  }
  return std::nullopt;
}

const char* getDefaultClusterName() {
  FCClusterConfParser* conf = ccp();
  return conf != nullptr ? conf->GetDefaultClusterName() : nullptr;
}

std::optional<std::string> getTablePath(const char* tableName, size_t tLen) {
  if (tableName == nullptr) {
    TRACE(LibHdfsApiSupport, Err, "Table name is NULL");
    return std::nullopt;
  }
  // The length comes from `tLen`, so the name need not end with a null character.
  const std::string_view name(tableName, tLen);
  if (name.empty()) TRACE(LibHdfsApiSupport, Err, "Invalid table name: %s", name);
  if (name.starts_with('/')) return std::string(name);

  const ProcessOptions& options = Options();
  // Takes both the rules and the switch that turns them on. A name that no rule matches falls
  // through to the traces below, which tell that case from rules that are not in use.
  if (options.tableMappingRules != nullptr && options.useVeskTableMappingRules) {
    if (auto path = options.tableMappingRules->getTablePath(name)) return path;
  }
  TRACE(LibHdfsApiSupport, Err, "No rule to map table %s to VeskDB table path", name);
  TRACE(LibHdfsApiSupport, Err,
        "A table name without a leading '/' is a path only through the rules of "
        "hbase.table.namespace.mappings, such as *:/tables/ (%s)",
        options.tableMappingRules != nullptr && options.useVeskTableMappingRules
            ? "none of them matches"
            : "none are in use");
  return std::nullopt;
}

}  // namespace vesk::fs::posix
