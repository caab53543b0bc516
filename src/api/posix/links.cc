// Symbolic and hard links by path.

#include "api/posix/options.h"
#include "api/posix/path_lookup.h"
#include "api/posix/path_operations.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

struct LinkPlace {
  Fid directory;
  std::string_view name;
};

int FindParentOfLink(TulmClient* client, std::string_view dstp, Fid* parentFid) {
  TulmClntFileAttr parentAttr;
  if (int err = client->GetParentFid(dstp, parentFid, &parentAttr)) {
    TRACE(LibHdfsApiSupport, Debug, "link: Path %s, LookupFid rpc error = %lld", dstp, err);
    return err;
  }
  if (parentAttr.isDirectory()) return 0;
  TRACE(LibHdfsApiSupport, Debug, "link: Parent path not a directory %s, fid = %llu.%llu.%llu",
        dstp, FID_ARGS(*parentFid));
  return ENOTDIR;
}

int FindPlaceOfLink(TulmClient* client, std::string_view srcp, std::string_view dstp,
                    LinkPlace* place) {
  Fid dstFid;
  TulmClntFileAttr dstAttr;
  if (client->LookupFid(dstp, &dstFid, {.resolve_last = true, .fattr = &dstAttr}) != 0) {
    place->name = SplitPath(dstp).name;
    return FindParentOfLink(client, dstp, &place->directory);
  }
  if (!dstAttr.isDirectory()) {
    TRACE(LibHdfsApiSupport, Debug,
          "createHardlink: Destination path exists: %s, fid = %llu.%llu.%llu", dstp,
          FID_ARGS(dstFid));
    return EEXIST;
  }
  *place = {.directory = dstFid, .name = SplitPath(srcp).name};
  return 0;
}

}  // namespace

std::string TableLinkText(const Fid& table) { return "vesk::table::" + table.ToString(); }

int readlink(TulmClient* tulmClnt, std::string_view path, std::string* target) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs readlink -- %s", path);
  TulmClntFileAttr fattr;
  const Outcome outcome = WithObject(
      tulmClnt, path, {.fattr = &fattr}, [&](TulmClient* client, std::string_view, const Fid& fid) {
        if (!fattr.isTable()) return client->Readlink(fid, target);
        TRACE(LibHdfsApiSupport, Debug,
              "readlink: Current file has type table, returing fake link");
        *target = TableLinkText(fid);
        return 0;
      });
  const int err = outcome.err;
  if (outcome.lookupFailed()) {
    TRACE(LibHdfsApiSupport, Debug,
          "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)", path,
          STRERROR(err), err);
  } else if (outcome.actionFailed()) {
    TRACE(LibHdfsApiSupport, Err, "readlink failed for file %s, rpc error %s(%lld)", path,
          STRERROR(err), err);
  }
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs readlink -- %s", path);
  return err;
}

int createSymlink(TulmClient* tulmClnt, std::string_view target, std::string_view linkname,
                  bool createParent, int mask, int mode) {
  if (target.empty() || linkname.empty()) return EINVAL;
  const auto [parent, name] = SplitPath(linkname);
  const MkdirOptions parents = {.mask = mask,
                                .mode = mode,
                                .chunkSize = Options().chunkSize,
                                .createIntermediate = createParent};
  StalePathRetry retry(tulmClnt);
  int err = 0;
  do {
    Fid parentFid;
    err = tulmClnt->TraverseAndCreateDirs(parent, "", &parentFid, parents);
    if (err != 0) {
      TRACE(LibHdfsApiSupport, Debug, "createsymlink: File %s, TraverseAndCreateDirs error = %lld",
            linkname, err);
      return err;
    }
    err = tulmClnt->createSymlink(parentFid, target, name);
  } while (retry.After(err, {linkname, parent}));

  if (err != 0) {
    TRACE(LibHdfsApiSupport, Debug, "createsymlink failed for file %s, rpc error %s(%lld)",
          linkname, STRERROR(err), err);
  }
  return err;
}

int createHardlink(TulmClient* tulmClnt, std::string_view srcp, std::string_view dstp) {
  if (srcp.empty() || dstp.empty()) return EINVAL;
  Fid srcFid;
  TulmClntFileAttr srcAttr;
  if (int err = tulmClnt->LookupFid(srcp, &srcFid, {.fattr = &srcAttr})) {
    TRACE(LibHdfsApiSupport, Debug, "createHardlink: Path %s, LookupFid rpc error = %lld", srcp,
          err);
    return err;
  }
  if (srcAttr.isDirectory()) {
    TRACE(LibHdfsApiSupport, Debug,
          "createHardlink: Source path is a directory %s, fid = %llu.%llu.%llu", srcp,
          FID_ARGS(srcFid));
    return EISDIR;
  }

  LinkPlace place;
  if (int err = FindPlaceOfLink(tulmClnt, srcp, dstp, &place)) return err;
  TRACE(LibHdfsApiSupport, Debug, "createHardlink: name: %s ", place.name);
  const int err = tulmClnt->Link(srcFid, place.directory, place.name);
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "createHardlink: failed with error code %d from %s <-> %s", err,
          srcp, dstp);
  }
  return err;
}

}  // namespace vesk::fs::posix
