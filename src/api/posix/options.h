// The settings of callers that do not come through Java, who have no record of their own to fill.
//
// Thread-safe. What is set after the first client has been made no longer changes the process.
#pragma once

#include <atomic>

#include "base/mutex.h"
#include "client/jni_types.h"
#include "cluster/core_site.h"
#include "cluster/init_params.h"

namespace vesk::fs {
class GTrace;
}

namespace vesk::fs::posix {

// Held by all that write the options, and through the start-up that reads them. It comes before
// every lock of the client.
inline Mutex optionsMutex;

// Written by the functions below. Once `init` has succeeded, whatever core-site.xml decides is
// fixed and is read without a lock.
struct ProcessOptions : CoreSiteOptions {
  TulmClientInitParams clientInitParams;
  std::atomic<JNIEnv*> g_jniEnv = nullptr;
  bool g_skipCoreSiteXml = false;
  int hdfsNumWriterThreads = 0;  // 0 until a count has been chosen.
  int staleClientCleanInt = 0;   // In seconds; 0 for no cleaner.
};

ProcessOptions& Options();

// Reads core-site.xml, which need not exist. Returns 0, or the error of a bad working directory.
[[nodiscard]] int parseOptions() REQUIRES(optionsMutex);

// Reads conf/dbclient.conf. Returns 0, or -1 with errno set when it cannot be read.
[[nodiscard]] int getDbClientConf();
// Whether conf/dbclient.conf is not there at all.
bool DbClientConfMissing();

// For the streams client, before its first connect. A 0 or a null pointer leaves a setting alone.
void SetDBClientOptions(JNIEnv* env, GTrace* gt, int numThreads, int dbPutBufferMaxMemMb,
                        int rpcTimeout, const bool* doHardMount, const bool* skipCoreSiteXml);

// Returns the previous count, or -1 with errno EINVAL for less than one thread.
int setWriterThreads(int threads);

// Keeps the start-up, if it is still to come, from replacing a time-out that the caller has chosen.
void overrideRpcTimeout(int seconds);

void setJNIEnv(JNIEnv* jniEnv);
int getTableOpenThresholdSec();

struct ModeBits {
  int mode;     // Without the bits of the configured umask.
  int allowed;  // The complement of that umask.
};
ModeBits getModeBits(int mode);

}  // namespace vesk::fs::posix
