/*
 * Creates tables, either in a single call or cut at given split keys into tablets that are made
 * one by one. Both ways fill the create request through one helper and route it by the parent
 * directory's fid. The plain way passes the name along with the create; the pre-split way tells
 * the create to skip the directory, adds the remaining tablets in key order and connects the name
 * last. The caller's fid is written only on success.
 */
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "base/errors.h"
#include "client/tulm_client.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "fileserver.pb.h"
#include "table/table_server_call.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// What both ways of creating a table send first. -1 leaves auditing to the server.
void FillTableCreate(const Fid& pfid, int mode, const TableAttr* attr, const TableAces* aces,
                     int auditValue, TableCreateRequest* request) {
  pfid.CopyTo(request->mutable_parent());
  SetattrMsg* sattr = request->mutable_sattr();
  sattr->set_mode(mode);
  // Only 1 turns into true: 0 and 2 both send false.
  if (auditValue != -1) sattr->set_audit(auditValue == 1);
  // A null pointer leaves the field unset, which differs on the wire from an empty message.
  if (attr != nullptr) *request->mutable_tattr() = *attr;
  if (aces != nullptr) *request->mutable_tableaces() = *aces;
}

}  // namespace

int TulmClient::CreateTableRPC(std::string_view name, const Fid& pfid, const char* user, int mode,
                               const TableAttr* attr, const TableAces* aces, Fid* fid,
                               int auditValue) {
  TRACE(Client, Debug, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu", name,
        FID_ARGS(pfid));
  TableCreateRequest request;
  FillTableCreate(pfid, mode, attr, aces, auditValue, &request);
  request.set_name(std::string(name));
  TableCreateResponse response;
  // A copy finds the table that a try whose reply was lost may have made.
  const int err = TableServerCall(this, TableCreateProc, pfid)
                      .AsUser(user)
                      .SetOwner(request.mutable_sattr())
                      .Send(&request, &response);
  if (err == 0) {
    *fid = Fid::From(response.child());
  } else {
    // The caller's line names the table by its whole path.
    TRACE(Client, Debug, "CreateTable failed for entry %s, error %s(%lld) for fid %llu.%llu.%llu",
          name, STRERROR(err), err, FID_ARGS(pfid));
  }
  TRACE(Client, Debug, "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld", name,
        FID_ARGS(pfid), err);
  return err;
}

int TulmClient::CreatePreSplitTableRPC(std::string_view name, const Fid& pfid, const char* user,
                                       int mode, const TableAttr* attr, const TableAces* aces,
                                       std::span<const StringRef> splitKeys, Fid* fid,
                                       int auditValue) {
  TRACE(Client, Debug, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", name,
        FID_ARGS(pfid));
  const size_t nsplits = splitKeys.size();
  // Keys must rise strictly: for a, c, c the check at i = 2 fails, and EINVAL is returned before
  // anything is sent. Zero keys or one key pass without a comparison.
  for (size_t i = 1; i < nsplits; ++i) {
    if (!(splitKeys[i - 1] < splitKeys[i])) {
      TRACE(Client, Err,
            "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at idx "
            "%lld <= key at idx %lld",
            name, FID_ARGS(pfid), i, i - 1);
      return EINVAL;
    }
  }

  // The table and its first tablet, which ends where the first split key begins.
  TableCreateRequest createRequest;
  FillTableCreate(pfid, mode, attr, aces, auditValue, &createRequest);
  // A failure in the steps below then returns before the directory has an entry for a half-made
  // table.
  createRequest.set_skipdirconnect(true);
  // With keys g and p the first tablet ends at g, and the loop below adds g to p, then p onward.
  // Without keys the end stays unset and the loop makes nothing.
  if (nsplits > 0) createRequest.set_endkeyforinitialtablet(std::string(splitKeys[0]));
  TableCreateResponse created;
  if (int err = TableServerCall(this, TableCreateProc, pfid)
                    .AsUser(user)
                    .SetOwner(createRequest.mutable_sattr())
                    .Send(&createRequest, &created)) {
    TRACE(Client, Err, "CreateTable failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
          FID_ARGS(pfid), err);
    return err;
  }
  const Fid table = Fid::From(created.child());
  uint32_t prevCid = created.tablet().cid();

  // Each tablet names the container of the one before it, so they are made one after another.
  TabletCraftRequest craft;
  // One request serves all the tablets: the table and its attributes are set once, and each turn
  // replaces the keys and the previous container.
  table.CopyTo(craft.mutable_table());
  if (attr != nullptr) *craft.mutable_tattr() = *attr;
  for (size_t i = 0; i < nsplits; ++i) {
    craft.set_startkey(std::string(splitKeys[i]));
    if (i + 1 < nsplits) {
      craft.set_endkey(std::string(splitKeys[i + 1]));
    } else {
      // The message still holds the end key of the turn before. With g and p, turn 0 ended at p;
      // unless that is cleared, turn 1 would both start and end at p.
      craft.clear_endkey();
    }
    craft.set_prevcid(prevCid);
    TRACE(Client, Debug, "Creating tablet for split %lld", i);
    TabletCraftResponse crafted;
    if (int err =
            TableServerCall(this, TabletCraftProc, pfid).AsUser(user).Send(&craft, &crafted)) {
      TRACE(Client, Err, "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
            FID_ARGS(pfid), err);
      return err;
    }
    prevCid = crafted.tablet().cid();
  }

  // Only a table with all its tablets gets a name.
  DirConnectRequest connect;
  pfid.CopyTo(connect.mutable_parent());
  table.CopyTo(connect.mutable_child());
  connect.set_name(std::string(name));
  DirConnectResponse connected;
  // A directory entry is the file server's business, not that of the default program. kUpdate is
  // the default mode, spelled out to reach the program argument behind it.
  if (int err = TableServerCall(this, DirConnectProc, pfid, kUpdate, ProgramId::FileServer)
                    .AsUser(user)
                    .Send(&connect, &connected)) {
    TRACE(Client, Err, "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld", name,
          FID_ARGS(pfid), err);
    return err;
  }
  *fid = table;
  TRACE(Client, Debug, "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
        name, FID_ARGS(pfid), 0);
  return 0;
}

}  // namespace vesk::fs
