// From the ways of naming a cluster to the process's client for it.
//
// The client list owns the clients. Each connect counts as one more user of its result, which stays
// valid at least until that user has left with TulmClient::MarkDisconnect. A connect that fails
// returns null and sets errno.
//
// Thread-safe. `tulmClientCreateMutex` is held while a client is made, and comes before the mutex
// of the client list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::posix {

// By its name in the cluster list. `*retErr` is 0, EINVAL without a name, ENOENT for an unknown
// one, or the positive error of the connection.
TulmClient* GetTulmClient(const char* clusterName, int* retErr);
TulmClient* connectCluster(const char* cluster, int* err = nullptr);

// By one of its RADIs, or as "default". With `newInstance` the client is shared with nobody.
TulmClient* connectCluster(const char* host, uint16_t port, bool newInstance);

// By a list of the form host[:port],host[:port], or as "default". Needs conf/dbclient.conf.
TulmClient* connectVeskDBCluster(const char* hosts);
// The same; for null the default cluster, which needs no such file.
TulmClient* connectVeskDBClusterDefault(const char* hosts);

// After a connect by host found no address for `host`: a line saying whether it is a cluster's
// name, which `call` does not take in its place, or names nothing that the cluster list knows.
void TraceHostWithoutAddress(const char* call, const char* host);
// After a connect by name failed: a line when the cluster list has no cluster of that name.
void TraceUnknownCluster(const char* name);

// The cluster of a veskfs URI or of an absolute path, as parseClusterName reads that.
TulmClient* connectPath(const char* uri);

// NAME of "/vesk/NAME/...", nothing for "/vesk/" alone, and for any other text the default cluster.
std::optional<std::string> parseClusterName(std::string_view uri);

// The first of the cluster list. Null when there is none, and before `init`.
const char* getDefaultClusterName();

// A name that starts with "/" as it is; any other by the configured mapping rules.
std::optional<std::string> getTablePath(const char* tableName, size_t tLen);

}  // namespace vesk::fs::posix
