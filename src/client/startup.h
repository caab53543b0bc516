// The start-up of what all clients of a process share. TulmClient::GetClient runs it; a front end
// that has to act between the steps may run them itself.
//
// Thread-safe. Each step does its work once, whoever calls it again; one that failed starts over.
#pragma once

#include "client/jni_types.h"

namespace vesk::fs {

struct TulmClientInitParams;

// Starts the tracer, the RPC engine (if asked) and the statistics. With `retryOnBindError`, a port
// that is in use is tried for 5 minutes. Returns 0 or the engine's negative error.
[[nodiscard]] int common_init(bool initRpcServer, bool retryOnBindError);

// Turns `params` into the process's settings, creates the page pool and starts the write queue.
// `env` may be null. Returns 0 or the error of the page pool.
[[nodiscard]] int hadoop_common_init(JNIEnv* env, TulmClientInitParams* params);

// Both steps. Without `params` the defaults apply.
[[nodiscard]] int StartClientProcess(JNIEnv* env, TulmClientInitParams* params, bool initRpcServer);

// Whether StartClientProcess has succeeded.
bool clientInit();

// Spreads `seconds` over the three attempts of a call. Returns 0, or -1 with errno EINVAL and a
// line for less than 30 seconds or more than 300 an attempt.
int SetRpcTimeout(int seconds);

// The size of the page pool and its share for read-ahead, in pages, after the environment's say.
void getEnvShMemVariables(int defSize, int* finalSize, int* raSize);

}  // namespace vesk::fs
