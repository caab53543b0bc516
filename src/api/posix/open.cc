// From a path to a stream.

#include <utility>

#include "api/posix/cluster_hop.h"
#include "api/posix/path_operations.h"
#include "client/tulm_client.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

std::unique_ptr<InodePlus> NewStream(InodeRef inode, hdfsStreamType type) {
  if (!inode) return nullptr;
  auto stream = std::make_unique<InodePlus>(std::move(inode), type);
  stream->populateCreds();
  return stream;
}

TulmClntFileAttr AttributesOf(const NewFile& file) {
  TulmClntFileAttr fattr = file.dev_attr != nullptr ? *file.dev_attr : TulmClntFileAttr();
  fattr.mode = file.mode;
  fattr.replication = file.replication;
  fattr.mask = file.mask;
  fattr.chunkSize = file.blockSize;
  fattr.keytype = 0;
  return fattr;
}

// The making of one file in one cluster.
struct Creation {
  int Run(std::string* trailpath) {
    TRACE(LibHdfsApiSupport, Debug, "start = %s, end = %s", path, parts.name);
    StalePathRetry retry(client);
    int parentErr = 0;
    int err = 0;
    do {
      TRACE(LibHdfsApiSupport, Debug, "parent = %s, end = %s", parts.parent, parts.name);
      Fid parentFid;
      parentErr = MakeParents(&parentFid, trailpath);
      err = parentErr != 0 ? parentErr : MakeEntry(parentFid);
    } while (retry.After(err, {parts.parent}));

    if (parentErr == kErrCrossClusterSymlink) return ExtendTrail(err, trailpath, parts.name);
    if (parentErr != 0) {
      TRACE(LibHdfsApiSupport, Err, "Create failed for file %s, parent mkdir error: %s(%lld)", path,
            STRERROR(err), err);
    } else if (err == EEXIST) {
      return TakeExisting();
    } else if (err != 0) {
      TRACE(LibHdfsApiSupport, Err, "Create failed for file %s, error: %s(%lld)", path,
            STRERROR(err), err);
    } else {
      TRACE(LibHdfsApiSupport, Debug, "<DuveDadent::create %s, inode %p", path, inode.get());
    }
    return err;
  }

  int MakeParents(Fid* parentFid, std::string* trailpath) const {
    return client->TraverseAndCreateDirs(parts.parent, "", parentFid,
                                         {.mask = file.mask,
                                          .mode = file.mode,
                                          .chunkSize = file.blockSize,
                                          .createIntermediate = true,
                                          .trailpath = trailpath});
  }

  int MakeEntry(const Fid& parentFid) {
    const TulmClntFileAttr fattr = AttributesOf(file);
    const CreateOptions options = {.parent_path = path,
                                   .respFattr = &respAttr,
                                   .nameSizeInBytes = file.nameSizeInBytes,
                                   .exclusive = file.exclusive};
    return file.dev_attr != nullptr ? client->CreateDevice(parentFid, parts.name, fattr, options)
                                    : client->Create(parentFid, parts.name, fattr, &inode, options);
  }

  int TakeExisting() {
    int err = EEXIST;
    if (file.overwrite && inode && respAttr.isRegular()) {
      err = truncate(*inode);
    } else {
      TRACE(LibHdfsApiSupport, Debug, "Create failed for file %s, it already exists %s", path,
            respAttr.isDirectory() ? "as a directory" : "");
    }
    if (err != 0) client->Close(std::move(inode));
    return err;
  }

  TulmClient* const client;
  const std::string_view path;
  const NewFile& file;
  InodeRef& inode;
  const PathParts parts = SplitPath(path);
  TulmClntFileAttr respAttr = {};
};

}  // namespace

int open(TulmClient* tulmClnt, hdfsStreamType type, std::string_view name,
         std::unique_ptr<InodePlus>* stream) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs Open -- %s", name);
  InodeRef inode;
  const int err = AcrossClusters(
      tulmClnt, name, [&](TulmClient* client, std::string_view path, std::string* trailpath) {
        return client->Open(path, &inode, /*failIfNotRegular=*/true, trailpath);
      });
  TRACE(LibHdfsApiSupport, Debug, "-- Exit libhdfs Open -- %s, inode %p, err %lld", name,
        inode.get(), err);
  *stream = NewStream(std::move(inode), type);
  return err;
}

int create(TulmClient* tulmClnt, std::string_view name, const NewFile& file,
           std::unique_ptr<InodePlus>* stream) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs Create -- %s", name);
  InodeRef inode;
  const int err = AcrossClusters(
      tulmClnt, name, [&](TulmClient* client, std::string_view path, std::string* trailpath) {
        return Creation{client, path, file, inode}.Run(trailpath);
      });
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs Create -- %s", name);
  *stream = NewStream(std::move(inode), UNINITIALIZED);
  return err;
}

int truncate(Inode& inode) {
  const int err = inode.client()->SetAttr(inode.primaryFid(),
                                          {.mask = TulmClntFileAttr::AttrMaskSize, .fileSize = 0},
                                          {.perm = true, .flush = true});
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "Unable to truncate file %s, error %s(%lld)", inode.name(),
          STRERROR(err), err);
  }
  return err;
}

}  // namespace vesk::fs::posix
