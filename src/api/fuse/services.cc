// Start-up, connection, the caller's identity and the questions about whole clusters.

#include "api/fuse/services.h"

#include <atomic>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/posix/bootstrap.h"
#include "api/posix/options.h"
#include "api/posix/registry.h"
#include "base/handle_registry.h"
#include "client/identity.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "common.pb.h"
#include "data/read_ahead.h"
#include "location/cid_cache.h"
#include "location/settings.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kMaxTracedString = 128;
// A mount lives long enough to see its containers move.
constexpr uint32_t kLocationLifeSeconds = 3600;

// Zero until StartUp stores the daemon's number as its last step. It is atomic because libIndex()
// reads it without a lock.
std::atomic<uint32_t> g_libIndex = 0;

// Goes both ways through `config`: `chunksize` is written back for the daemon, while the other
// fields used here are read. posix::init comes first, and when it fails, with whatever result, the
// answer is EIO and no setting has been changed.
int StartUp(const char* logFile, init_params_t* config) {
  if (posix::init(logFile, kMaxTracedString) != 0) return EIO;
  raSessions().SetLimit(config->ra_sessions);
  config->chunksize = FuseChunkSize();
  Settings().confFlushInline = config->flushInline;
  Settings().confFastLocalDirectIO = config->fastLocalDirectIO;
  // An operator needs the id to change trace levels, so it is logged at every level, as what it is.
  TRACE_ALWAYS(FuseAPI, Info, "Trace levels are in shared memory segment %d", GT.load()->shmid());
  g_libIndex = config->lib_index;
  return 0;
}

// Returns 0 with `*fs` set, or an error code. The client is marked as a FUSE client before a
// handle to it exists, so no caller can use it unmarked.
int Connect(const char* cluster, hdfsFS* fs) {
  int err = 0;
  TulmClient* client = posix::connectCluster(cluster, &err);
  // Only ENOENT earns a second try, after the cluster list has been refreshed. Any other error, or
  // a second ENOENT, goes back to the caller.
  if (client == nullptr && err == ENOENT) {
    posix::ccp()->RefreshClusters();
    client = posix::connectCluster(cluster, &err);
  }
  if (client == nullptr) return err;

  client->MarkAsFuseClient();
  SetExpireCidCacheInSecs(kLocationLifeSeconds);
  *fs = GetFSFromClient(client, nullptr, FUSE);
  return *fs != nullptr ? 0 : EINVAL;
}

// Takes the call ready made, so that the path and fid entry points share one body while each keeps
// its own way of refusing a bad handle.
int DiskStatus(FuseCall call, uint64_t* capacity, uint64_t* used) {
  return call.Status(
      [&](TulmClient& client) { return client.cidCache().getDiskStatus(capacity, used); });
}

}  // namespace

uint32_t libIndex() { return g_libIndex; }

// The flag decides, not the value: a configured size of 0 comes back as 0, which callers can tell
// from no setting at all.
std::optional<uint64_t> ConfiguredChunkSize() {
  const posix::ProcessOptions& options = posix::Options();
  return options.chunkSizePresentInConf ? std::optional(options.chunkSize) : std::nullopt;
}

uint64_t FuseChunkSize() { return posix::Options().fuseChunkSize; }

extern "C" {

int fuseInit(const char* logFile, init_params_t* config) {
  if (const int err = CreateRefused(__func__)) return ErrnoResult(err);
  // StartUp reads `config` without checking it, so null has to stop here.
  if (config == nullptr) return ErrnoResult(EINVAL);
  return ErrnoResult(Guarded(EIO, [&] { return StartUp(logFile, config); }));
}

int fuseConnectCluster(const char* cluster, hdfsFS* fs) {
  // Cleared before anything can fail, so a caller that ignores the result finds null and not an
  // old handle.
  if (fs != nullptr) *fs = nullptr;
  if (fs == nullptr || cluster == nullptr) {
    TRACE(FuseAPI, Err, "NULL cluster name or fs");
    return ErrnoResult(EINVAL);
  }
  return ErrnoResult(GuardedCode([&] { return Connect(cluster, fs); }));
}

int fuseGetClusters(char** list, int num, int* count) {
  Report(-1, count);
  FCClusterConfParser* conf = posix::ccp();
  if (conf == nullptr) return ErrnoResult(EIO);
  return GuardedCode([&] { return conf->GetClusters(list, num, count) == 0 ? 0 : errno; });
}

int fusePopulateUid(hdfsFS fs, uid_t uid, gid_t gid) {
  return PathCall(__func__, fs, "Null fs")
      .For(FsUserCall::kNameUser)
      .Status([&](TulmClient& client) {
        // The rule of a connection as another user. A daemon that goes on with a refused requester
        // has each of its calls refused, and none runs as the requester before it or as the daemon.
        if (int err = client.MayActAs(uid)) {
          SetThreadLocalUserRefused();
          return err;
        }
        // The identity belongs to the thread and not to `fs`: work for this requester has to
        // follow on the same thread, and the next requester served there needs a call of its own.
        SetThreadLocalUserInfo(uid, {}, gid, &client);
        return 0;
      });
}

// Answers 1 for a member and 0 for a non-member; a failed call gives -1, except with a null `fs`.
// There `member` is returned as it stands, which is false unless the lambda has run.
int fuseIsPartOfGroup(hdfsFS fs, uid_t uid, gid_t gid) {
  bool member = false;
  const int status = PathCall(__func__, fs).Status([&](TulmClient& client) {
    member = client.IsPartOfGroup(uid, gid);
    return 0;
  });
  return status != 0 && fs != nullptr ? -1 : member;
}

// The number is ignored, and the lambda does nothing: the result tells only whether the call on
// `fs` was admitted.
int fuseMarkClient(hdfsFS fs, uint32_t) {
  return PathCall(__func__, fs).Status([](TulmClient&) { return 0; });
}

int fuseGetDiskStatus(hdfsFS fs, uint64_t* capacity, uint64_t* used) {
  return DiskStatus(PathCall(__func__, fs, "Null fs"), capacity, used);
}

int get_diskstatus(hdfsFS fs, uint64_t* cap, uint64_t* used) {
  return DiskStatus(FidCall(__func__, fs, "fs is NULL"), cap, used);
}

int statfs_ll(hdfsFS fs, fuse_fid* f, uint64_t* cap, uint64_t* used) {
  const int code =
      FidCall(__func__, fs, "fs is NULL").On(f).Needs(cap && used).Code([&](TulmClient& client) {
        // The cache wants the protobuf form of a fid, so the C struct is converted by way of Fid.
        FidMsg fid;
        ToFid(*f).CopyTo(&fid);
        return client.cidCache().GetDiskStatusForFid(&fid, cap, used);
      });
  // A null `fs` gives -1 whatever the code was; with any other handle the code itself is returned.
  return fs != nullptr ? code : -1;
}

// Neither this nor closeRASession takes a handle: both work on the raSessions() whose limit
// StartUp sets from `ra_sessions`.
bool canReadAhead() { return raSessions().canReadAhead(); }

void closeRASession() { raSessions().closeRASession(); }

}  // extern "C"

}  // namespace vesk::fs
