// Connecting and disconnecting, and the settings of the process.

#include <cstdio>
#include <cstring>
#include <forward_list>
#include <memory>

#include "api/hdfs/arguments.h"
#include "api/posix/client_list.h"
#include "api/posix/options.h"
#include "api/posix/path_names.h"
#include "api/posix/registry.h"
#include "base/errors.h"
#include "base/handle_registry.h"
#include "client/startup.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "trace/trace.h"

// The texts stay the caller's. Made with `new`, in handle memory.
struct hdfsBuilder {
  struct hdfsBuilderConfOpt {
    const char* key;
    const char* val;
  };

  bool forceNewInstance = false;
  const char* nn = nullptr;
  tPort port = 0;
  const char* userName = nullptr;
  std::forward_list<hdfsBuilderConfOpt> opts;

  static void* operator new(size_t size) { return vesk::fs::HandleMemory::operator new(size); }
  static void operator delete(void* builder) { vesk::fs::HandleMemory::operator delete(builder); }
};

namespace vesk::fs {
namespace {

// Works in two steps, connecting a client and then wrapping it in a handle for the user. A failure
// in either gives null, with the reason in errno.
hdfsFS GetFileSystem(const char* host, tPort port, const char* user, bool newInstance) {
  return Guarded(nullptr, [&]() -> hdfsFS {
    TulmClient* client = posix::connectCluster(host, port, newInstance);
    TRACE(LibHdfsApi, Debug, "Address of the connect client %p", client);
    if (client == nullptr) {
      // Saved at once, because the tracing below may overwrite errno before it is handed to the
      // caller.
      const int err = errno;
      // The lines that say why come first; this one ends the story with the code the caller gets.
      if (err == ENOENT && TraceUnreadableClusterList() == 0) {
        posix::TraceHostWithoutAddress("hdfsConnect", host);
      }
      TRACE(LibHdfsApi, Err,
            "Could not connect to the cluster with host %s, port %d, error %s(%lld)", host, port,
            STRERROR(err), err);
      errno = err;
      return nullptr;
    }
    if (hdfsFS fs = GetFSFromClient(client, user)) return fs;
    const int err = errno;
    // A client made for this call alone has no other user and is removed. One that was not forced
    // to be new may serve other handles, so it stays connected. The removal may change errno,
    // hence the copy around it.
    if (newInstance) posix::RemoveAndPurgeClient(client);
    errno = err;
    return nullptr;
  });
}

// Runs `set(hdfsBuilder&)` on a live builder and returns 0; otherwise sets errno, traces why and
// returns -1.
template <typename Set>
int WithBuilder(hdfsBuilder* bld, const char* call, Set set) {
  // Stays in scope while `set` runs, and the builder is dereferenced only after this check has
  // accepted it.
  const HandleCall builder(bld, kBuilderHandle);
  if (!builder) return ErrnoResult(Refuse(builder, call));
  set(*bld);
  return 0;
}

}  // namespace

extern "C" {

hdfsFS hdfsConnect(const char* host, tPort port) {
  return GetFileSystem(host, port, nullptr, /*newInstance=*/false);
}

hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user) {
  return GetFileSystem(host, port, user, /*newInstance=*/false);
}

hdfsFS hdfsConnectNewInstance(const char* host, tPort port) {
  return GetFileSystem(host, port, nullptr, /*newInstance=*/true);
}

hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user) {
  return GetFileSystem(host, port, user, /*newInstance=*/true);
}

int hdfsDisconnect(hdfsFS fs) {
  // Taken outside the lambda, where __func__ would name the lambda's own call operator and not
  // this function.
  const char* const call = __func__;
  return ErrnoResult(GuardedCode([&] { return Disconnect(fs, call, Module::LibHdfsApi); }));
}

// ---- The builder ----

hdfsBuilder* hdfsNewBuilder() {
  if (const int err = CreateRefused(__func__)) {
    errno = err;
    return nullptr;
  }
  return Guarded(nullptr, [] {
    // The unique_ptr owns the builder until it is registered, so an exception from EnterHandle
    // frees it; release then passes ownership to the caller, who ends it with hdfsFreeBuilder.
    auto builder = std::make_unique<hdfsBuilder>();
    EnterHandle(builder.get(), kBuilderHandle);
    return builder.release();
  });
}

void hdfsFreeBuilder(hdfsBuilder* bld) {
  // Deletes only what CloseHandle has accepted as a builder; a refused pointer is left alone, and
  // null is ignored.
  if (bld != nullptr && CloseHandle(bld, kBuilderHandle) == 0) delete bld;
}

void hdfsBuilderSetNameNode(hdfsBuilder* bld, const char* nn) {
  // The setter returns nothing, so a refused builder shows only in errno and the trace. The
  // pointer is stored without copying the text, which must therefore outlive the connect.
  WithBuilder(bld, __func__, [&](hdfsBuilder& builder) { builder.nn = nn; });
}

void hdfsBuilderSetNameNodePort(hdfsBuilder* bld, tPort port) {
  WithBuilder(bld, __func__, [&](hdfsBuilder& builder) { builder.port = port; });
}

void hdfsBuilderSetForceNewInstance(hdfsBuilder* bld) {
  WithBuilder(bld, __func__, [](hdfsBuilder& builder) { builder.forceNewInstance = true; });
}

void hdfsBuilderSetUserName(hdfsBuilder* bld, const char* userName) {
  WithBuilder(bld, __func__, [&](hdfsBuilder& builder) { builder.userName = userName; });
}

void hdfsBuilderSetKerbTicketCachePath(hdfsBuilder*, const char*) {}

int hdfsBuilderConfSetStr(hdfsBuilder* bld, const char* key, const char* val) {
  const char* const call = __func__;
  // Adding an option allocates a list node, which can throw; -ENOMEM is the fallback for that. A
  // refused builder gives -1 with errno instead.
  return Guarded(-ENOMEM, [&] {
    return WithBuilder(bld, call,
                       [&](hdfsBuilder& builder) { builder.opts.push_front({key, val}); });
  });
}

hdfsFS hdfsBuilderConnect(hdfsBuilder* bld) {
  hdfsFS fs = nullptr;
  // Connecting inside the callback keeps the builder checked in for as long as its fields are
  // read. A refused builder leaves `fs` null. The builder is not freed here, so hdfsFreeBuilder is
  // still due.
  WithBuilder(bld, __func__, [&](hdfsBuilder& builder) {
    fs = GetFileSystem(builder.nn, builder.port, builder.userName, builder.forceNewInstance);
  });
  return fs;
}

// ---- Settings ----

int hdfsSetRpcTimeout(int seconds) {
  // The value is passed to posix only once SetRpcTimeout has accepted it, so a refused timeout
  // does not reach the second setting.
  if (SetRpcTimeout(seconds) != 0) return ErrnoResult(EINVAL);
  posix::overrideRpcTimeout(seconds);
  return 0;
}

int hdfsSetThreads(int threads) {
  if (threads <= 0) {
    // A line of the trace, at its level; before the first connect, at once on standard error.
    TRACE_TEXT(LibHdfsApi, Err, "number of threads should be greater than 0");
    // Standard error is fully buffered: the line must not wait for a flush that may never come.
    fflush(stderr);
  }
  // A count of zero or less gets here too: the test above only adds a trace line, and the return
  // value comes from this call.
  return posix::setWriterThreads(threads);
}

int hdfsSetWorkingDirectory(hdfsFS fs, const char* path) {
  return WithClient(fs, [&](TulmClient*) { return posix::setWorkingDirectory(path) ? errno : 0; });
}

char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize) {
  const int result = WithClient(fs, [&](TulmClient*) {
    if (buffer == nullptr) return BadArgument("NULL buffer");
    const std::string directory = posix::getWorkingDirectory();
    // The terminating NUL needs a byte as well: a directory of 7 characters takes a buffer of 8,
    // and a size of 7 gives ERANGE with the buffer untouched.
    if (directory.size() >= bufferSize) return ERANGE;
    memcpy(buffer, directory.c_str(), directory.size() + 1);
    return 0;
  });
  return result == 0 ? buffer : nullptr;
}

}  // extern "C"

}  // namespace vesk::fs
