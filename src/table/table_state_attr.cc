/*
 * Fetches a table's attributes and keeps them on the inode, so that later calls return at once.
 * The fetch is registered during static initialization, before any inode asks for it.
 */
#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver_schema.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The inode asks through this, since it cannot know the table layer.
[[maybe_unused]] const bool kFetchInstalled = [] {
  Inode::SetTableAttrFetch(
      [](TulmClient& client, Inode& inode) { return client.setTableAttr(inode); });
  return true;
}();

}  // namespace

bool TulmClient::setTableAttr(Inode& table) {
  if (table.tableAttr() != nullptr) return true;
  GetTableSchemaResponse scResp;
  const int err = GetTableAttr(table.primaryFid(), /*wantUpstreams=*/false, &scResp);
  // A nonzero err or status leaves the inode's attributes unset, so the next call asks again.
  if (err != 0 || scResp.status() != 0) {
    TRACE(Client, Err, "Get Table Attr failed with err=%lld or %lld for %llu.%llu.%llu", err,
          scResp.status(), FID_ARGS(table.primaryFid()));
    return false;
  }
  table.setTableAttr(scResp.attr());
  return true;
}

}  // namespace vesk::fs
