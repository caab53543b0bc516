/*
 * Starts what all clients of a process share, in two steps: common_init for the tracer, the RPC
 * engine, the client ids and the statistics, then hadoop_common_init for the settings, the page
 * pool and the write queue. Both steps hold clientInitMutex. The flags under that lock are set
 * only after the work they stand for has succeeded, so a repeated call skips finished work and a
 * call after a failure resumes at what failed. The order counts: the default time-out is set
 * before the parameters may replace it, and the pool must exist before the write settings are
 * derived from its size.
 */
#include "client/startup.h"

#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/environment.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/text.h"
#include "client/client_stats.h"
#include "client/settings.h"
#include "client/shmem.h"
#include "client/user_database.h"
#include "client/write_queue.h"
#include "cluster/client_tracing.h"
#include "cluster/init_params.h"
#include "location/settings.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "security/security_log.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

constexpr int kMaxBindAttempts = 300;
constexpr int kDefaultRpcTimeout = 300;
constexpr int kMinPoolPages = 2560;
constexpr int kPoolPagesPerWriteBuffer = 18;
constexpr int kMaxWBufToWaitBehind = 500;
constexpr int kTabletsPerKB = 8;
constexpr int kMinTabletLruLimit = 512;
// 64 bits wide, so that a size in megabytes is multiplied without overflowing an int: 4096 MB is
// already 2^32 bytes.
constexpr int64_t kMiB = 1 << 20;

Mutex clientInitMutex;
bool rpcEngineStarted GUARDED_BY(clientInitMutex) = false;
bool commonInitDone GUARDED_BY(clientInitMutex) = false;
bool paramsApplied GUARDED_BY(clientInitMutex) = false;
std::atomic<bool> processStarted = false;

// Keeps the JavaVM, which serves the whole process, because a JNIEnv is valid on its own thread
// only. The first VM learnt stays.
void LearnJavaVm(JNIEnv* env) {
  if (env == nullptr || Settings().jvm != nullptr) return;
  if (JavaVM* jvm = nullptr; env->GetJavaVM(&jvm) == JNI_OK) Settings().jvm = jvm;
}

// Only an address in use is tried again; other errors end the loop at once. The first try counts
// as attempt 1, so there are at most 300 tries with 299 pauses of a second. The caller holds
// clientInitMutex all that time, so other threads that start a client wait too.
int StartRpcEngine(bool retryOnBindError) {
  int result = RpcThr::Initialize(0);
  for (int attempts = 1; retryOnBindError && result == -EADDRINUSE && attempts < kMaxBindAttempts;
       ++attempts) {
    BackoffSleep(1s);
    result = RpcThr::Initialize(0);
  }
  if (result >= 0) return 0;
  fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", STRERROR(result), result);
  return result;
}

// Both ids carry the host's address in the upper 32 bits and differ in where the pid sits below
// it: pid 0x1234 gives the low words 0x00001234 and 0x12340000.
void FormClientIds() {
  uint32_t ip = 0;
  RpcThr::GetLocalIpAddresses({&ip, 1});
  const uint64_t host = uint64_t{ip} << 32;
  const auto pid = static_cast<uint32_t>(getpid());
  Settings().ReadaheadClientId = host | pid;
  Settings().ScanaheadClientId = host | (pid << 16);
}

// A size other than 0 is raised to at least 2560 pages, and the raised value is written back to
// `params`. 0 is left alone and means no pool, unless the environment names a size.
int CreatePagePool(TulmClientInitParams* params) {
  if (params->memPoolSize != 0) params->memPoolSize = std::max(params->memPoolSize, kMinPoolPages);
  int pages = 0;
  int raPages = 0;
  getEnvShMemVariables(params->memPoolSize, &pages, &raPages);
  TRACE(Client, Debug, "shmemsize: %d raSize: %d", pages, raPages);
  const int err = shmem().Init(pages, raPages);
  if (err != 0) {
    fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", pages, STRERROR(err), err);
  }
  return err;
}

void ApplyCallSettings(const TulmClientInitParams& params) {
  // A value below the minimum leaves the default from common_init in force, and so does one that
  // SetRpcTimeout refuses.
  if (params.rpcTimeout >= kMinRpcTimeout) SetRpcTimeout(params.rpcTimeout);
  TRACE(Client, Debug, "connect timeout value : %d", params.connectTimeout);
  if (params.connectTimeout > 0) {
    // Must follow SetRpcTimeout, since a connect may take no longer than one attempt: a time-out
    // of 300 seconds allows 99 an attempt, which caps this at 99000 ms.
    RpcBinding::connectTimeoutMillis_ =
        std::min(params.connectTimeout, RpcBinding::timeoutSeconds_ * 1000);
  }
  if (!params.hardMount) DisableHardMount(true);
  if (const auto seconds = NumberFromEnvironment("VESK_CIDCACHE_EXPIRE_SECS")) {
    TRACE(Client, Debug, "CidCache expiry = %lld", *seconds);
    SetExpireCidCacheInSecs(*seconds);
  }
  if (params.slowOpsThreshold > 0) Settings().slowOpsTraceThreshold = params.slowOpsThreshold;
  Settings().resolveUserAtServer = params.resolveUserAtServer;
}

void ApplyFileDataSettings(const TulmClientInitParams& params) {
  ProcessSettings& settings = Settings();
  if (params.disableLocalIO) settings.configuredLocalIO = false;
  settings.aggregateWrites = params.aggregateWrites;
  settings.idleFlusherEnabled = params.idleFlusherEnabled;
  settings.idleFlusherTimeout = params.idleFlusherTimeout;
  settings.flushUnaligned = params.flushUnaligned;

  // 2560 pages give 142 buffers, and from 9000 pages on the cap of 500 holds. Fewer than 18 pages
  // give 0, which is taken as no pool, and the cap applies as well.
  const int buffersInPool = shmem().TotalPages() / kPoolPagesPerWriteBuffer;
  settings.NumWBufToWaitBehind =
      buffersInPool > 0 ? std::min(buffersInPool, kMaxWBufToWaitBehind) : kMaxWBufToWaitBehind;
}

void ApplyTabletLimit(int limitKB) {
  if (limitKB <= 0) return;
  // Clamped before the multiplication, so that the product fits an int. 64 KB make 512 tablets,
  // which is not above the minimum and is ignored; 65 KB make 520 and are taken.
  const int limit = std::min(limitKB, INT_MAX / kTabletsPerKB) * kTabletsPerKB;
  if (limit > kMinTabletLruLimit) {
    Settings().TabletLRUlimit = limit;
    TRACE(Client, Debug, "Configuring tablet lru limit to %d", limit);
  } else {
    TRACE(Client, Debug, "Ingnoring config for tablet lru limit as %d", limit);
  }
}

void ApplyTableSettings(const TulmClientInitParams& params) {
  ProcessSettings& settings = Settings();
  ApplyTabletLimit(params.tabletLruLimitKB);

  if (params.dbPutThresholdMB > 0) {
    settings.PUT_BUFFER_MEMORY_THRESHOLD = params.dbPutThresholdMB * kMiB;
  }
  if (params.dbPutThresholdSec > 0) {
    settings.PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = params.dbPutThresholdSec;
  }
  if (params.dbPutBufSize > 0) settings.TARGET_PUTBUFFER_SIZE = params.dbPutBufSize;
  // Shows the parameters as given, so a 0 here means that the earlier setting was kept.
  TRACE(Client, Debug, "PutBuffer threshold= %lldMB flushInterval= %llds bufSize= %lld",
        params.dbPutThresholdMB, params.dbPutThresholdSec, params.dbPutBufSize);

  if (params.blQueueSizeMB > 0) settings.BLQueueSize = params.blQueueSizeMB * kMiB;
  if (params.blFlags > 0) settings.BLflags = params.blFlags;
  TRACE(Client, Debug, "BulkLoader queueSz= %lldMB flags=%lld", params.blQueueSizeMB,
        params.blFlags);

  // Unlike the values above, these are copied without a test, so a 0 replaces the earlier setting.
  settings.numThreadPoolThreads = params.numThreadPoolThreads;
  settings.maxThreadPoolQueueSize = params.maxThreadPoolQueueSize;
  settings.numHighPriThreadPoolThreads = static_cast<int>(params.highPriThreadPoolThreads);
  settings.maxThreadPoolBatchSize = params.maxThreadPoolBatchSize;
}

// A ticket that is there but refused would otherwise be traced as missing. The security log holds
// no key or ticket, so its failures may be traced as they stand.
void TraceSecurityFailure(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  // A record keeps 63 characters of each of its strings, so a longer text takes several records.
  constexpr size_t kPieceLength = 63;
  const auto nextPiece = [&text] {
    const std::string_view piece = text.substr(0, kPieceLength);
    text.remove_prefix(piece.size());
    return piece;
  };
  // Each round takes up to 252 characters, so a text of 300 is traced as 252 and 48. Three pieces
  // are cut in declarations of their own because the order in which arguments are evaluated is not
  // fixed. An empty text still gives one record.
  do {
    const std::string_view first = nextPiece(), second = nextPiece(), third = nextPiece();
    TRACE(Client, Err, "%s%s%s%s", first, second, third, nextPiece());
  } while (!text.empty());
}

}  // namespace

int common_init(bool initRpcServer, bool retryOnBindError) {
  MutexLock lock(clientInitMutex);
  InitGT(nullptr, nullptr, 64);  // The library works without a tracer.
  AttachTracerToSecurity(TraceSecurityFailure);
  // Has a flag apart from commonInitDone, so that a later caller can still start the engine when
  // the first one did not ask for it.
  if (initRpcServer && !rpcEngineStarted) {
    if (int err = StartRpcEngine(retryOnBindError)) return err;
    rpcEngineStarted = true;
  }
  // Done once only; a second pass would put the default time-out back over the one from the
  // parameters.
  if (!commonInitDone) {
    FormClientIds();
    SetRpcTimeout(kDefaultRpcTimeout);
    CreateClientStatsBlock();
    commonInitDone = true;
  }
  return 0;
}

// `params` must not be null here; StartClientProcess puts defaults in its place. Once a call has
// succeeded, the parameters of later ones are ignored, but their `env` can still supply a Java VM
// that was not known before.
int hadoop_common_init(JNIEnv* env, TulmClientInitParams* params) {
  LearnJavaVm(env);
  MutexLock lock(clientInitMutex);
  if (paramsApplied) return 0;

  // Comes first, so that the level already applies to what the steps below trace.
  if (params->allTrace) SetClientTracing(params->allTrace->c_str());
  if (int err = CreatePagePool(params)) return err;
  AdoptSystemUserBufferSizes();
  ApplyCallSettings(*params);
  ApplyFileDataSettings(*params);
  ApplyTableSettings(*params);
  g_WriteQueue().Init(params->numWriters, Settings().restrictFlushThreadStackSize);
  paramsApplied = true;
  return 0;
}

int StartClientProcess(JNIEnv* env, TulmClientInitParams* params, bool initRpcServer) {
  TulmClientInitParams defaults;
  if (params == nullptr) params = &defaults;
  if (int err = common_init(initRpcServer, params->bindRetries)) return err;
  if (int err = hadoop_common_init(env, params)) return err;
  // Set after both steps and never cleared. A front end that runs the two steps itself does not
  // set it.
  processStarted = true;
  return 0;
}

bool clientInit() { return processStarted; }

int SetRpcTimeout(int seconds) {
  // A soft mount makes three attempts, with a second's pause between them.
  constexpr int kMaxRpcTimeout = 3 * RpcBinding::MaxTimeout + 4;
  // The setting may come before the first connect has started the trace: TRACE_TEXT writes the
  // line to standard error then. 0 is refused as any value below the least; no line offers it.
  const auto refuse = [&] {
    char line[96];
    snprintf(line, sizeof line, "An RPC timeout of %d seconds is refused: it is %d to %d seconds",
             seconds, kMinRpcTimeout, kMaxRpcTimeout);
    TRACE_TEXT(Client, Err, line);
    errno = EINVAL;
    return -1;
  };
  // Both limits are checked before anything is stored, so a refused value leaves the current
  // time-out in force.
  if (seconds < kMinRpcTimeout) return refuse();
  // The two pauses come out of the time-out; ServerCall keeps the whole call within it.
  const int perAttempt = (seconds - 2) / 3;
  // The division rounds down, which is where the 4 in kMaxRpcTimeout comes from: with 300 seconds
  // as the most for an attempt, 904 gives 902 / 3 = 300 and passes, while 905 gives 301 and is
  // refused.
  if (perAttempt > RpcBinding::MaxTimeout) return refuse();
  RpcBinding::timeoutSeconds_ = perAttempt;
  Settings().rpcTimeoutSeconds = seconds;
  return 0;
}

// The environment's page count wins over `defSize`, unless it is below the minimum: then it is
// traced and `defSize` stays. A share of 25 percent of 2560 pages is 640.
void getEnvShMemVariables(int defSize, int* finalSize, int* raSize) {
  *finalSize = defSize;
  if (const auto pages = NumberFromEnvironment("VESK_CLIENT_SHMEM")) {
    if (*pages >= kMinPoolPages) {
      *finalSize = *pages;
    } else {
      TRACE(Client, Err, "Minimum value for VESK_CLIENT_SHMEM is 2560 pages (i.e, 20 MB)");
    }
  }

  int percent = NumberFromEnvironment("VESK_CLIENT_RASHARE").value_or(0);
  if (percent < 0 || percent > 100) {
    TRACE(Client, Err,
          "Invalid value for env variable VESK_CLIENT_RASHARE, value should be between 0 to 100 "
          "percentage");
    percent = 0;
  }
  // A float holds 24 significant bits, so a large count may round up: 16777219 pages at 100
  // percent become 16777220. Hence the detour through 64 bits and the cap at the pool's size.
  const float raPages = static_cast<float>(*finalSize) * (static_cast<float>(percent) / 100);
  *raSize = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(raPages), *finalSize));
}

}  // namespace vesk::fs
