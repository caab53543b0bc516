#include "api/posix/bootstrap.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "api/boundary.h"
#include "api/posix/client_list.h"
#include "api/posix/options.h"
#include "client/api_identity.h"
#include "client/startup.h"
#include "cluster/client_conf.h"
#include "data/read_ahead.h"
#include "trace/tracer.h"

namespace vesk::fs::posix {
namespace {

// Apart from clientInit(), which a Java caller may have brought about without the steps here.
std::atomic<bool> initDone = false;
std::atomic<FCClusterConfParser*> clusterConf = nullptr;

int StartProcess(const char* logFile, uint32_t maxstrlen) REQUIRES(optionsMutex) {
  ProcessOptions& options = Options();
  TulmClientInitParams& params = options.clientInitParams;
  if (int err = InitGT(nullptr, logFile, maxstrlen)) return err;
  if (int err = options.g_skipCoreSiteXml ? 0 : parseOptions()) return err;
  if (int err = apiCommonInitSpoofedUser(params.spoofedUser.c_str(), params.spoofedUid,
                                         params.spoofedGroup.c_str(), params.spoofedGid)) {
    return err;
  }
  if (int err = StartClientProcess(options.g_jniEnv, &params, /*initRpcServer=*/true)) {
    return std::abs(err);
  }
  g_RARunner().Start(params.maxRAThreads);
  return 0;
}

int ReadClusterConf() REQUIRES(optionsMutex) {
  return GuardedCode([] {
    if (clusterConf == nullptr) clusterConf = new FCClusterConfParser;
    return 0;
  });
}

}  // namespace

int init(const char* logFile, uint32_t maxstrlen) {
  if (initDone) return 0;
  MutexLock lock(optionsMutex);
  if (initDone) return 0;

  const int startErr = StartProcess(logFile, maxstrlen);
  // Even without a start, callers may ask which clusters there are.
  if (int err = ReadClusterConf()) return err;
  if (startErr != 0) return startErr;

  if (const int interval = Options().staleClientCleanInt; interval > 0) {
    if (int err = StartStaleClientCleaner(std::chrono::seconds(interval))) return err;
  }
  initDone = true;
  return 0;
}

FCClusterConfParser* ccp() { return clusterConf; }

}  // namespace vesk::fs::posix
