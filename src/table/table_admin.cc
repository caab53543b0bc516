/*
 * Changes and reads a table's schema and attributes, and works on single tablets, with one server
 * call per method. Each method fills a request with the fid and its arguments, sends it through
 * TableServerCall, traces the outcome and returns 0 or an error number. The column family methods
 * also reload the schema of the table's cached inode after a success, so that this client does not
 * go on with the old families. Splitting and merging are marked as not repeatable, because a
 * second copy of either would change the table once more.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "client/inode.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "table/table_server_call.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The server refuses more column families than this with E2BIG.
constexpr int kMaxColumnFamilies = 64;

// A change of the column families is seen at once by the table's cached inode, if there is one.
// What the reload gives does not change the result of the change.
void ReloadSchema(TulmClient* client, const Fid& tFid) {
  // Only an inode that is already cached matters here; without one there is no old schema to
  // replace.
  InodeRef inode = client->itab().GetInodeWithRef(tFid);
  if (!inode) return;
  (void)inode->UpdateSchema(*client);
  // Close takes over the reference, and it runs whether or not the update worked, so a failed
  // reload does not keep the inode referenced. `inode` is moved from here and must not be used
  // afterwards.
  client->Close(std::move(inode), /*flush=*/true);
}

}  // namespace

// Sends the family's description twice, once on its own and once inside the full attributes.
// `cfname` decides the name: it replaces whatever name `schFamily` carries, and the caller's
// object stays unchanged because only the copies in the request are edited.
int TulmClient::CreateColumnFamily(const Fid& tFid, std::string_view cfname,
                                   const ColumnFamilyAttr& schFamily) {
  TRACE(Client, Debug, "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
        FID_ARGS(tFid));
  ColumnFamilyCreateRequest request;
  tFid.CopyTo(request.mutable_table());
  *request.mutable_schfamily() = schFamily.schfamily();
  // The name has to be set after the copy above, which would otherwise overwrite it.
  request.mutable_schfamily()->set_name(std::string(cfname));
  *request.mutable_cfattr() = schFamily;
  // The attributes hold a nested description of their own, so the name must be replaced here as
  // well. Without this a call with `cfname` "b" and a `schFamily` named "a" would send both names.
  request.mutable_cfattr()->mutable_schfamily()->set_name(std::string(cfname));
  ColumnFamilyCreateResponse response;
  int err = TableServerCall(this, ColumnFamilyCreateProc, tFid).Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "ColumnFamilyCreate: cfname %s, success", cfname);
    // Done only after a success, and it leaves `err` alone: the family exists on the server even
    // if the reload fails.
    ReloadSchema(this, tFid);
  } else if (err == E2BIG) {
    TRACE(Client, Err,
          "ColumnFamilyCreate failed for column family %s, number of column families exceeds the "
          "maximum supported value (%lld) for fid %llu.%llu.%llu",
          cfname, kMaxColumnFamilies, FID_ARGS(tFid));
    // Callers see too many families as an invalid argument. The trace above is what still tells
    // this case from another EINVAL, so it has to come before the change.
    err = EINVAL;
  } else {
    TRACE(Client, Err,
          "ColumnFamilyCreate failed for column family %s, error %s(%lld) for fid %llu.%llu.%llu",
          cfname, STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
        FID_ARGS(tFid));
  return err;
}

// `cfname` selects the family to change and travels in a field of its own. The name inside
// `schFamily` is sent as it stands, unlike in CreateColumnFamily, which overwrites it. A caller
// must therefore fill that name on purpose.
int TulmClient::ModifyColumnFamily(const Fid& tFid, std::string_view cfname,
                                   const ColumnFamilyAttr& schFamily) {
  TRACE(Client, Debug, "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
        FID_ARGS(tFid));
  ColumnFamilyModifyRequest request;
  tFid.CopyTo(request.mutable_table());
  request.set_cfname(std::string(cfname));
  *request.mutable_schfamily() = schFamily.schfamily();
  *request.mutable_cfattr() = schFamily;
  ColumnFamilyModifyResponse response;
  const int err = TableServerCall(this, ColumnFamilyModifyProc, tFid).Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "ColumnFamilyModify: cfname %s, success", cfname);
    ReloadSchema(this, tFid);
  } else {
    TRACE(Client, Err,
          "ColumnFamilyModify failed for column family %s, error %s(%lld) for fid %llu.%llu.%llu",
          cfname, STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
        FID_ARGS(tFid));
  return err;
}

// Needs only the name of the family. The cached schema is reloaded after a success, as otherwise
// the inode would still list the deleted family.
int TulmClient::DeleteColumnFamily(const Fid& tFid, std::string_view cfname) {
  TRACE(Client, Debug, "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", cfname,
        FID_ARGS(tFid));
  ColumnFamilyDeleteRequest request;
  tFid.CopyTo(request.mutable_table());
  request.set_cfname(std::string(cfname));
  ColumnFamilyDeleteResponse response;
  const int err = TableServerCall(this, ColumnFamilyDeleteProc, tFid).Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "ColumnFamilyDelete: Column %s, success", cfname);
    ReloadSchema(this, tFid);
  } else {
    TRACE(Client, Err,
          "ColumnFamilyDelete failed for name %s, error %s(%lld) for fid %llu.%llu.%llu", cfname,
          STRERROR(err), err, FID_ARGS(tFid));
  }
  return err;
}

// Changes only what the caller passes: a null `attr` or `aces` leaves that part out of the
// request. `*vnp` receives the version number from the reply on success and is untouched on an
// error.
int TulmClient::ModifyTableAttr(const Fid& tFid, const TableAttr* attr, const TableAces* aces,
                                bool genUuid, uint64_t* vnp) {
  // Checked before the call, because afterwards the change would already be made with nowhere to
  // put its version number.
  if (vnp == nullptr) return EINVAL;
  TRACE(Client, Debug, "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", FID_ARGS(tFid));
  AttrModifyRequest request;
  tFid.CopyTo(request.mutable_table());
  if (attr != nullptr) *request.mutable_attr() = *attr;
  // Access rules with both lists empty are treated like a null pointer and not sent, so passing an
  // empty object does not ask the server to clear the rules.
  if (aces != nullptr && (aces->aces_size() > 0 || aces->defaultcolumnfamilyaces_size() > 0)) {
    *request.mutable_tableaces() = *aces;
  }
  if (genUuid) request.set_genuuid(true);
  AttrModifyResponse response;
  const int err = TableServerCall(this, AttrModifyProc, tFid).Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "ModifyTableAttr success");
    *vnp = response.vn();
  } else if (err == EOPNOTSUPP) {
    // Only the trace differs for this error; the caller still gets EOPNOTSUPP.
    TRACE(Client, Err,
          "ModifyTableAttr failed, cannot change table type, it can be set only at table "
          "creation.\n error %s(%lld) for fid %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(tFid));
  } else {
    TRACE(Client, Err, "ModifyTableAttr failed, error %s(%lld) for fid %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

// Asks for the attributes and access rules but not the column families; the upstreams are left to
// the caller. The reply is received directly in `schemaResp`, which should be used only when the
// result is 0.
int TulmClient::GetTableAttr(const Fid& tFid, bool wantUpstreams,
                             GetTableSchemaResponse* schemaResp) {
  TRACE(Client, Debug, "-- Enter GetTableAttr -- table %llu.%llu.%llu", FID_ARGS(tFid));
  GetTableSchemaRequest request;
  tFid.CopyTo(request.mutable_table());
  request.set_wantcfs(false);
  request.set_wantattr(true);
  request.set_wantaces(true);
  request.set_wantupstreams(wantUpstreams);
  // Any replica knows the attributes, also of a volume that has just lost its master.
  const int err = TableServerCall(this, GetTableSchemaProc, tFid, kRead).Send(&request, schemaResp);
  if (err == 0) {
    TRACE(Client, Debug, "GetTableAttr: success");
  } else {
    TRACE(Client, Err, "GetTableAttr failed for table error %s(%lld) for fid %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit GetTableAttr -- table %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

// RefreshSchemaOnAllTablets runs this on the write queue's threads, for up to a page of tablets at
// once with the same client. The request and the reply are therefore locals, and a change here
// must not add state shared between calls without a lock.
int TulmClient::SchemaRefresh(const Fid& tablet, uint64_t vn) {
  TRACE(Client, Debug, "-- Enter SchemaRefresh -- region %llu.%llu.%llu", FID_ARGS(tablet));
  SchemaRefreshRequest request;
  tablet.CopyTo(request.mutable_tablet());
  request.set_vn(vn);
  SchemaRefreshResponse response;
  const int err = TableServerCall(this, SchemaRefreshProc, tablet).Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "SchemaRefresh: success");
  } else {
    TRACE(Client, Err, "SchemaRefresh failed, error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
          err, FID_ARGS(tablet));
  }
  TRACE(Client, Debug, "-- Exit SchemaRefresh -- region %llu.%llu.%llu", FID_ARGS(tablet));
  return err;
}

// `tFid` names a tablet here, not a table. With `ignoreRegionTooSmallError` set, a result of 0
// means that the tablet was split or was too small to split, so such a caller cannot take 0 as
// proof of a split.
int TulmClient::SplitTableRegion(const Fid& tFid, bool ignoreRegionTooSmallError) {
  TRACE(Client, Debug, "-- Enter SplitTableRegion -- region %llu.%llu.%llu", FID_ARGS(tFid));
  TabletSplitRequest request;
  tFid.CopyTo(request.mutable_tablet());
  TabletSplitResponse response;
  // A copy would split again the half that the first left under this fid.
  int err = TableServerCall(this, TabletSplitProc, tFid).NotRepeatable().Send(&request, &response);
  // All three conditions are needed: EINVAL can have other causes, and the flag in the reply is
  // what singles out a small region. An EINVAL without that flag stays an error even when the
  // caller asked to ignore small regions.
  if (err == EINVAL && ignoreRegionTooSmallError && response.regiontoosmall()) {
    TRACE(Client, Debug,
          "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. "
          "Ignoring the error as caller passed flag to ignore region too small error.",
          FID_ARGS(tFid));
    err = 0;
  } else if (err == 0) {
    TRACE(Client, Debug, "SplitTableRegion success");
  } else {
    TRACE(Client, Err, "SplitTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit SplitTableRegion -- region %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

int TulmClient::PackTableRegion(const Fid& tFid, int comtype) {
  TRACE(Client, Debug, "-- Enter PackTableRegion -- region %llu.%llu.%llu", FID_ARGS(tFid));
  // Stands as the result when the type is not valid, so that such a call reaches the failure trace
  // below without anything being sent.
  int err = EINVAL;
  // `comtype` is a plain int, so it is checked against the values of the protobuf enum before the
  // cast.
  if (ForcedCompactionType_IsValid(comtype)) {
    TabletCompactRequest request;
    tFid.CopyTo(request.mutable_tablet());
    request.set_type(static_cast<ForcedCompactionType>(comtype));
    TabletCompactResponse response;
    err = TableServerCall(this, TabletCompactProc, tFid).Send(&request, &response);
  }
  if (err == 0) {
    TRACE(Client, Debug, "PackTableRegion success");
  } else {
    TRACE(Client, Err, "PackTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit PackTableRegion -- region %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

// The request names a single tablet, and the partner is the one after it. To join two neighbours,
// pass the fid of the earlier one.
int TulmClient::MergeTableRegion(const Fid& tFid) {
  TRACE(Client, Debug, "-- Enter MergeTableRegion -- region %llu.%llu.%llu", FID_ARGS(tFid));
  TabletMergeRequest request;
  tFid.CopyTo(request.mutable_tablet());
  TabletMergeResponse response;
  // A copy would merge again what the first made with the tablet after it.
  const int err =
      TableServerCall(this, TabletMergeProc, tFid).NotRepeatable().Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "MergeTableRegion success");
  } else {
    TRACE(Client, Err, "MergeTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit MergeTableRegion -- region %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

// Measures one tablet and leaves the reply in the caller's `statResp`. The call is marked as
// changing nothing, in contrast to the split and merge calls, which must not be repeated.
int TulmClient::TabletStat(const Fid& tFid, TabletStatResponse* statResp) {
  TRACE(Client, Debug, "-- Enter TabletStat -- table %llu.%llu.%llu", FID_ARGS(tFid));
  TabletStatRequest request;
  tFid.CopyTo(request.mutable_tablet());
  const int err =
      TableServerCall(this, TabletStatProc, tFid).ChangesNothing().Send(&request, statResp);
  if (err == 0) {
    TRACE(Client, Debug, "TabletStat: success");
  } else {
    TRACE(Client, Err, "TabletStat failed, error %s(%lld), tablet %llu.%llu.%llu", STRERROR(err),
          err, FID_ARGS(tFid));
  }
  TRACE(Client, Debug, "-- Exit TabletStat -- table %llu.%llu.%llu", FID_ARGS(tFid));
  return err;
}

}  // namespace vesk::fs
