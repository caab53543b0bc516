// How the streams layer reaches clusters. The process's cluster list and its start-up options sit
// in the layer above, which installs these when the library is loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/jni_types.h"

namespace vesk::fs {

class TulmClient;

struct StreamClusterSeam {
  // Before the first connect: the write queue's threads, the RPC time-out and hard-mount policy.
  void (*setClientOptions)(JNIEnv* env, int rpcTimeout, bool hardMount) = nullptr;
  // Null, with errno set, when it cannot be reached.
  TulmClient* (*connectDefault)() = nullptr;
  TulmClient* (*connectCluster)(const char* name) = nullptr;
  // Each client that a connect gave is left once, after its last use: it may be freed then.
  void (*leaveCluster)(TulmClient* client) = nullptr;
  // NAME of "/vesk/NAME/...", nothing for "/vesk/" alone, the default cluster for other paths.
  std::optional<std::string> (*parseClusterName)(std::string_view path) = nullptr;
};

void SetStreamClusterSeam(const StreamClusterSeam& seam);
const StreamClusterSeam& streamClusterSeam();

}  // namespace vesk::fs
