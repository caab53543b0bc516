// Making and reading directories by path.

#include "api/posix/path_lookup.h"
#include "api/posix/path_operations.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

int MakeInCluster(TulmClient* client, std::string_view path, const MkdirOptions& options, Fid* fid,
                  std::string* trailpath) {
  const auto [parent, name] = SplitPath(path);
  StalePathRetry retry(client);
  int err = 0;
  do {
    err = client->TraverseAndCreateDirs(parent, name, fid, options);
  } while (retry.After(err, {parent}));
  if (err != kErrCrossClusterSymlink) return err;

  // The link may be the last name or an earlier one; a walk gives the whole trail in both cases.
  return client->LookupFid(path, fid, {.resolve_last = true, .trailpath = trailpath});
}

}  // namespace

int mkdirs(TulmClient* tulmClnt, std::string_view name, MkdirOptions options) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs mkdirs -- %s", name);
  options.createIntermediate = true;
  Fid fid;
  const int err = AcrossClusters(
      tulmClnt, name, [&](TulmClient* client, std::string_view path, std::string* trailpath) {
        return MakeInCluster(client, path, options, &fid, trailpath);
      });
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "mkdirs failed for %s, error %s(%lld)", name, STRERROR(err), err);
  } else {
    TRACE(LibHdfsApiSupport, Debug,
          "mkdirs created %s, compress = %s, mode = %o, Fid=%llu.%llu.%llu", name,
          options.compress ? "true" : "false", options.mode, FID_ARGS(fid));
  }
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs mkdirs -- %s", name);
  return err;
}

int ReadDirectory(const char* caller, TulmClient* tulmClnt, std::string_view name,
                  const ReaddirOptions& options, std::vector<TulmClntFileAttr>* entries) {
  const Outcome outcome =
      WithObject(tulmClnt, name, {.resolve_last = true},
                 [&](TulmClient* client, std::string_view path, const Fid& dirFid) {
                   entries->clear();  // A round that failed may have read some pages.
                   return client->Readdir(dirFid, path, entries, options);
                 });
  const int err = outcome.err;
  if (outcome.lookupFailed()) {
    TRACE(LibHdfsApiSupport, Err, "%s: LookupFid rpc failed for dir %s, error = %s(%lld)", caller,
          name, STRERROR(err), err);
  } else if (outcome.actionFailed()) {
    TRACE(LibHdfsApiSupport, Err, "%s failed for dir %s, error = %s(%lld)", caller, name,
          STRERROR(err), err);
  }
  return err;
}

}  // namespace vesk::fs::posix
