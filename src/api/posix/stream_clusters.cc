// Gives the streams clients the process's cluster list and start-up options.

#include "api/posix/client_list.h"
#include "api/posix/options.h"
#include "api/posix/registry.h"
#include "stream/cluster_seam.h"

namespace vesk::fs::posix {
namespace {

// A streams client that is the process's first client wants more writer threads than a file
// client, for its flush jobs and callbacks.
constexpr int kStreamWriterThreads = 64;

[[maybe_unused]] const bool kSeamInstalled = [] {
  StreamClusterSeam seam;
  seam.setClientOptions = [](JNIEnv* env, int rpcTimeout, bool hardMount) {
    const bool skipCoreSiteXml = false;
    SetDBClientOptions(env, nullptr, kStreamWriterThreads, 0, rpcTimeout, &hardMount,
                       &skipCoreSiteXml);
  };
  seam.connectDefault = [] { return connectVeskDBClusterDefault(nullptr); };
  seam.connectCluster = [](const char* name) {
    TulmClient* client = connectCluster(name);
    if (client == nullptr) TraceUnknownCluster(name);
    return client;
  };
  seam.leaveCluster = LeaveClient;
  seam.parseClusterName = [](std::string_view path) { return parseClusterName(path); };
  SetStreamClusterSeam(seam);
  return true;
}();

}  // namespace
}  // namespace vesk::fs::posix
