// From a table's path to its open inode with the schema loaded, and the listing of its families.

#include <utility>

#include "base/errors.h"
#include "client/file_attr.h"
#include "client/inode.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "dbserver_schema.pb.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "table/table_server_call.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

bool IsTable(const TulmClntFileAttr& fattr) {
  return fattr.fileType == FTKvstore && fattr.filesubType == FSTKvTable;
}

}  // namespace

int TulmClient::OpenTable(std::string_view path, InodeRef* inode, std::string* trailPath) {
  TRACE(Client, Debug, "-- Enter OpenTable -- path %s", path);

  // A table removed and made again behind this client keeps its old fid in the path cache, and its
  // attributes may still be fresh in the inode cache: then the schema load, not the attribute read,
  // is the first to meet the stale object. Either answer drops the path and walks it once more.
  Fid fid;
  InodeRef table;
  StalePathRetry retry(this);
  bool haveAttrs = false;
  int err = 0;
  do {
    TulmClntFileAttr fattr;
    err = LookupFid(path, &fid, {.resolve_last = true, .trailpath = trailPath, .fattr = &fattr});
    if (err != 0) {
      TRACE(Client, Debug,
            "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu", path,
            STRERROR(err), err, FID_ARGS(fid));
      return err;
    }
    if (!fattr.valid) err = GetAttr(fid, &fattr);
    haveAttrs = err == 0;
    if (!haveAttrs) continue;

    if (!IsTable(fattr)) {
      TRACE(Client, Err,
            "OpenTable failed for file %s, attempt to open a %s for fid %llu.%llu.%llu", path,
            FileTypeName(fattr.fileType), FID_ARGS(fid));
      return EINVAL;
    }
    table = itab().GetInodeWithRef(fid, fattr);
    if (!table) return ENFILE;
    table->setName(path);
    err = table->UpdateSchema(*this);
    if (err != 0) {
      TRACE(Client, Err,
            "Failed to retrieve columnfamily information for table name=%s,            fid = "
            "%llu.%llu.%llu, error = %lld",
            path, FID_ARGS(fid), err);
      Close(std::exchange(table, {}), /*flush=*/true);
    }
  } while (retry.After(err, {path}));

  if (!haveAttrs) {
    TRACE(Client, Err,
          "OpenTable failed for path %s, Gettatr failed error %s(%lld) for fid %llu.%llu.%llu",
          path, STRERROR(err), err, FID_ARGS(fid));
    return err;
  }
  if (err != 0) {
    TRACE(Client, Debug, "-- Exit OpenTable -- %s, allocated inode %p", path, nullptr);
    return err;
  }
  StartPeriodicFlusher();
  TRACE(Client, Debug, "-- Exit OpenTable -- %s, allocated inode %p", path, table.get());
  *inode = std::move(table);
  return 0;
}

int TulmClient::ListColumnFamily(const Fid& tFid, bool wantAces,
                                 ColumnFamilyScanResponse* scanResp) {
  TRACE(Client, Debug, "-- Enter ListColumnFamily -- table %llu.%llu.%llu", FID_ARGS(tFid));
  ColumnFamilyScanRequest request;
  tFid.CopyTo(request.mutable_table());
  request.set_wantaces(wantAces);
  const int err =
      TableServerCall(this, ColumnFamilyScanProc, tFid).ChangesNothing().Send(&request, scanResp);
  if (err == 0) {
    TRACE(Client, Debug, "ColumnFamilyScan: success");
    // An older server lists the families alone; the readers of the listing want records.
    if (scanResp->cfattrlist_size() == 0) {
      for (const SchemaFamily& family : scanResp->sflist()) {
        *scanResp->add_cfattrlist()->mutable_schfamily() = family;
      }
    }
  } else {
    TRACE(Client, Err, "ColumnFamilyScan failed, error %s(%lld)", STRERROR(err), err);
  }
  TRACE(Client, Debug, "-- Exit ListColumnFamily -- table %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

}  // namespace vesk::fs
