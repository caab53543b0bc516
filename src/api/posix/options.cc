#include "api/posix/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "api/boundary.h"
#include "api/posix/path_names.h"
#include "base/errors.h"
#include "base/install_root.h"
#include "base/local_file.h"
#include "base/no_destructor.h"
#include "base/string_printf.h"
#include "base/text.h"
#include "client/settings.h"
#include "cluster/client_tracing.h"
#include "cluster/init_params.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs::posix {
namespace {

using Params = TulmClientInitParams;

constexpr int kMaxPoolBatchSize = 1024;

struct NumberOption {
  const char* name;
  int Params::* field;
};

constexpr NumberOption kNumbersOfBothFiles[] = {
    {"fs.vesk.threads", &Params::numWriters},
    {"fs.vesk.pool.threads", &Params::numThreadPoolThreads},
    {"fs.vesk.pool.queue.max_size", &Params::maxThreadPoolQueueSize},
    {"fs.vesk.pool.batch.size", &Params::maxThreadPoolBatchSize},
    {"db.vesk.table.threshold.sec", &Params::tableOpenThresholdSec},
};

constexpr NumberOption kNumbersOfCoreSite[] = {
    {"db.vesk.putbuffer.threshold.mb", &Params::dbPutThresholdMB},
    {"db.vesk.putbuffer.threshold.sec", &Params::dbPutThresholdSec},
    {"hadoop.spoofed.user.uid", &Params::spoofedUid},
    {"hadoop.spoofed.user.gid", &Params::spoofedGid},
};

void ApplyNumbers(std::span<const NumberOption> table, const ConfProperty& property,
                  Params* params) {
  for (const auto& [name, field] : table) {
    if (property.Is(name)) params->*field = property.IntNumber();
  }
}

// Tells that a value of the options files is not taken, at once: the files may be read before the
// trace has started. Else the program would seem to ignore the setting.
void RefuseOption(const ConfProperty& property, const char* rule) {
  const std::string line = StringPrintf("%s %.64s is not taken: %s", property.name.c_str(),
                                        property.value.c_str(), rule);
  TRACE_TEXT(Client, Err, line);
}

// All that dbclient.conf can set.
void ApplyDbClientOption(const ConfProperty& property, Params* params) {
  ApplyNumbers(kNumbersOfBothFiles, property, params);
  if (property.Is("fs.vesk.highpri.pool.threads")) {
    params->highPriThreadPoolThreads = property.IntNumber();
  } else if (property.Is("fs.vesk.trace")) {
    params->allTrace = property.value;
    if (!IsTraceLevelName(property.value.c_str())) {
      RefuseOption(property,
                   "it is FATAL, ERROR, WARN, INFO, DEBUG or DEFAULT, and the levels stay as they "
                   "are");
    }
  }
}

// The keys of core-site.xml that CoreSiteOptions leaves to the C callers.
void ApplyCoreSiteOption(const ConfProperty& property, ProcessOptions* options) {
  Params& params = options->clientInitParams;
  ApplyDbClientOption(property, &params);
  ApplyNumbers(kNumbersOfCoreSite, property, &params);

  const int number = property.IntNumber();
  // The start-up refuses a time-out above the most, with its own line.
  if (property.Is("fs.vesk.rpc.timeout") && number < kMinRpcTimeout) {
    RefuseOption(property,
                 StringPrintf("it is a number of seconds, at least %d", kMinRpcTimeout).c_str());
  }
  if (property.Is("fs.vesk.pool.batch.size") && number > kMaxPoolBatchSize) {
    fprintf(stderr, "Capping the thread pool batch size to %d\n", kMaxPoolBatchSize);
    params.maxThreadPoolBatchSize = kMaxPoolBatchSize;
  } else if (property.Is("fs.vesk.connect.timeout") && number > 0) {
    params.connectTimeout = number;
  } else if (property.Is("fs.vesk.stale.client.cleanup.interval") && number > 0) {
    options->staleClientCleanInt = number;
  } else if (property.Is("hadoop.spoofed.user.username")) {
    params.spoofedUser = property.value;
  } else if (property.Is("hadoop.spoofed.user.groupname")) {
    params.spoofedGroup = property.value;
  }
}

void SettleWriterThreads(ProcessOptions* options) {
  Params& params = options->clientInitParams;
  if (options->hdfsNumWriterThreads != 0) {
    params.numWriters = options->hdfsNumWriterThreads;
  } else if (params.numWriters < 1) {
    params.numWriters =
        params.aggregateWrites ? kWritersWithAggregation : kWritersWithoutAggregation;
  }
  options->hdfsNumWriterThreads = params.numWriters;
}

}  // namespace

ProcessOptions& Options() {
  static NoDestructor<ProcessOptions> options;
  return *options;
}

int parseOptions() {
  ProcessOptions& options = Options();
  int err = 0;
  for (const ConfProperty& property : ReadCoreSiteProperties()) {
    options.Apply(property, &options.clientInitParams);
    if (property.value.empty()) continue;
    ApplyCoreSiteOption(property, &options);
    if (property.Is("fs.vesk.working.dir")) {
      err = setWorkingDirectory(property.value.c_str()) == 0 ? 0 : errno;
    }
  }
  options.clientInitParams.fuseChunkSize = options.fuseChunkSize;
  SettleWriterThreads(&options);
  return err;
}

int getDbClientConf() {
  const std::string path = InstallPath("conf/dbclient.conf");
  std::string text;
  if (int err = ReadLocalFile(path, &text)) {
    fprintf(stderr,
            "Open dbClientConfFile file %s failed: %s (%d).             Metrics will not be "
            "recorded into DB\n",
            path.c_str(), SystemErrorText(err), err);
    // The line above makes the file sound optional; table connections fail without it.
    const char* home = getenv("VESK_HOME");
    fprintf(stderr,
            "Table connections need conf/dbclient.conf below the installation root, %s, even "
            "an empty one\n",
            home != nullptr ? StringPrintf("VESK_HOME=%s", home).c_str()
                            : "/opt/vesk while VESK_HOME is unset");
    return ErrnoResult(err);
  }

  MutexLock lock(optionsMutex);
  for (const std::string_view line : SplitWords(text, "\n")) {
    const std::vector<std::string_view> pieces = SplitWords(line, "=");
    if (pieces.size() < 2) continue;
    ApplyDbClientOption({std::string(pieces[0]), std::string(pieces[1])},
                        &Options().clientInitParams);
  }
  return 0;
}

bool DbClientConfMissing() {
  return access(InstallPath("conf/dbclient.conf").c_str(), F_OK) != 0 && errno == ENOENT;
}

void SetDBClientOptions(JNIEnv* env, GTrace* gt, int numThreads, int /*dbPutBufferMaxMemMb*/,
                        int rpcTimeout, const bool* doHardMount, const bool* skipCoreSiteXml) {
  setJNIEnv(env);
  if (numThreads != 0) setWriterThreads(numThreads);
  if (rpcTimeout != 0) overrideRpcTimeout(rpcTimeout);

  MutexLock lock(optionsMutex);
  ProcessOptions& options = Options();
  if (numThreads != 0) Settings().restrictFlushThreadStackSize = false;
  if (doHardMount != nullptr) {
    options.clientInitParams.hardMountOverridden = true;
    options.clientInitParams.hardMount = *doHardMount;
  }
  if (skipCoreSiteXml != nullptr) options.g_skipCoreSiteXml = *skipCoreSiteXml;
  if (gt != nullptr) InitGT(gt);
}

int setWriterThreads(int threads) {
  if (threads <= 0) return ErrnoResult(EINVAL);
  MutexLock lock(optionsMutex);
  Options().clientInitParams.numWriters = threads;
  return std::exchange(Options().hdfsNumWriterThreads, threads);
}

void overrideRpcTimeout(int seconds) {
  MutexLock lock(optionsMutex);
  Options().clientInitParams.rpcTimeout = seconds;
  Options().clientInitParams.rpcTimeoutOverridden = true;
}

void setJNIEnv(JNIEnv* jniEnv) { Options().g_jniEnv = jniEnv; }

int getTableOpenThresholdSec() {
  MutexLock lock(optionsMutex);
  return Options().clientInitParams.tableOpenThresholdSec;
}

ModeBits getModeBits(int mode) {
  const int allowed = ~Options().globalUmask;
  return {.mode = mode & allowed, .allowed = allowed};
}

}  // namespace vesk::fs::posix
