#include "api/posix/options.h"

#include <unistd.h>

#include <algorithm>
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

constexpr const char kCoreSite[] = "core-site.xml";
constexpr const char kDbClientConf[] = "dbclient.conf";
constexpr const char kHighPriPoolThreads[] = "fs.vesk.highpri.pool.threads";
constexpr const char kConnectTimeout[] = "fs.vesk.connect.timeout";
constexpr const char kStaleClientCleanupInterval[] = "fs.vesk.stale.client.cleanup.interval";

bool IsIn(std::span<const NumberOption> table, const ConfProperty& property) {
  return std::ranges::any_of(table,
                             [&](const NumberOption& option) { return property.Is(option.name); });
}

void ApplyNumbers(std::span<const NumberOption> table, const ConfProperty& property,
                  Params* params) {
  for (const auto& [name, field] : table) {
    if (property.Is(name)) params->*field = property.IntNumber();
  }
}

OptionKind DbClientOptionKind(const ConfProperty& property) {
  return IsIn(kNumbersOfBothFiles, property) || property.Is(kHighPriPoolThreads)
             ? OptionKind::kNumber
             : OptionKind::kOther;
}

OptionKind CoreSiteKind(const ConfProperty& property) {
  if (DbClientOptionKind(property) != OptionKind::kOther || IsIn(kNumbersOfCoreSite, property)) {
    return OptionKind::kNumber;
  }
  if (property.Is(kConnectTimeout) || property.Is(kStaleClientCleanupInterval)) {
    return OptionKind::kPositiveNumber;
  }
  return CoreSiteOptionKind(property.name);
}

// Tells a value of an options file that is not taken whole, at once: the files may be read before
// the trace has started. Else the program would seem to ignore the setting.
void TellOption(const ConfProperty& property, const char* file, const std::string& what) {
  const std::string line = StringPrintf("%s: %s %.64s %s", file, property.name.c_str(),
                                        property.value.c_str(), what.c_str());
  TRACE_TEXT(Client, Err, line);
}

void RefuseOption(const ConfProperty& property, const char* file, const std::string& rule) {
  TellOption(property, file, "is not taken: " + rule);
}

// A switch that is neither word, or a number with more than digits, reads as something other than
// what was written.
void TellValueNotTakenWhole(const ConfProperty& property, OptionKind kind, const char* file) {
  switch (kind) {
    case OptionKind::kSwitch:
      if (!property.ValueIs("true") && !property.ValueIs("false")) {
        RefuseOption(property, file, "it is true or false");
      }
      return;
    case OptionKind::kNumber:
    case OptionKind::kPositiveNumber:
      if (property.IsWholeNumber()) return;
      if (kind == OptionKind::kPositiveNumber && property.Number() < 1) {
        RefuseOption(property, file, "it is a decimal number above 0");
      } else {
        TellOption(property, file,
                   StringPrintf("is read as %lld: only its leading digits count",
                                static_cast<long long>(property.Number())));
      }
      return;
    case OptionKind::kOther:
      return;
  }
}

// All that dbclient.conf can set.
void ApplyDbClientOption(const ConfProperty& property, const char* file, Params* params) {
  ApplyNumbers(kNumbersOfBothFiles, property, params);
  if (property.Is(kHighPriPoolThreads)) {
    params->highPriThreadPoolThreads = property.IntNumber();
  } else if (property.Is("fs.vesk.trace")) {
    params->allTrace = property.value;
    if (!IsTraceLevelName(property.value.c_str())) {
      RefuseOption(property, file,
                   "it is FATAL, ERROR, WARN, INFO, DEBUG or DEFAULT, and the levels stay as they "
                   "are");
    }
  }
}

// The keys of core-site.xml that CoreSiteOptions leaves to the C callers.
void ApplyCoreSiteOption(const ConfProperty& property, ProcessOptions* options) {
  Params& params = options->clientInitParams;
  ApplyDbClientOption(property, kCoreSite, &params);
  ApplyNumbers(kNumbersOfCoreSite, property, &params);

  const int number = property.IntNumber();
  // The start-up refuses a time-out above the most, with its own line.
  if (property.Is("fs.vesk.rpc.timeout") && number < kMinRpcTimeout) {
    RefuseOption(property, kCoreSite,
                 StringPrintf("it is a number of seconds, at least %d", kMinRpcTimeout));
  } else {
    TellValueNotTakenWhole(property, CoreSiteKind(property), kCoreSite);
  }
  if (property.Is("fs.vesk.pool.batch.size") && number > kMaxPoolBatchSize) {
    fprintf(stderr, "Capping the thread pool batch size to %d\n", kMaxPoolBatchSize);
    params.maxThreadPoolBatchSize = kMaxPoolBatchSize;
  } else if (property.Is(kConnectTimeout) && number > 0) {
    params.connectTimeout = number;
  } else if (property.Is(kStaleClientCleanupInterval) && number > 0) {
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
    const ConfProperty property = {std::string(pieces[0]), std::string(pieces[1])};
    ApplyDbClientOption(property, kDbClientConf, &Options().clientInitParams);
    TellValueNotTakenWhole(property, DbClientOptionKind(property), kDbClientConf);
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
