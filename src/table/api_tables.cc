/*
 * Creates tables and adds, changes or deletes their column families by forwarding to the caller's
 * TulmClient, keeping no state between calls. Creating a table takes two steps: the parent
 * directory is looked up and checked, then one request goes out with the last path component as
 * the name under the parent's fid. The column family calls start from a table's fid and return the
 * client's result unchanged.
 */
#include "table/api_tables.h"

#include <cerrno>

#include "base/errors.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "trace/trace.h"

namespace vesk::fs {

int apiCommonCreateTable(TulmClient* client, std::string_view path, Fid* fid, const char* user,
                         int mode, const TableAttr* attr, const TableAces* aces,
                         std::span<const StringRef> splitKeys, int auditValue) {
  Fid parentFid;
  TulmClntFileAttr parentAttr;
  if (int err = client->GetParentFid(path, &parentFid, &parentAttr)) {
    TRACE(ApiCommon, Err, "CreateTable failed to get Parent fid for path %s, fid = %llu.%llu.%llu",
          path, FID_ARGS(*fid));
    return err;
  }
  if (!parentAttr.isDirectory()) {
    TRACE(ApiCommon, Err,
          "CreateTable failed invalid parent path not a directory %s, fid = %llu.%llu.%llu", path,
          FID_ARGS(parentFid));
    return EINVAL;
  }
  // The name is what follows the last slash. In /a/b/t1 that slash is at 4 and the name is t1;
  // /a/b/ has size 5 and nothing after its slash, so it gets EINVAL.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    TRACE(ApiCommon, Err,
          "CreateTable failed, Cannot set name for the table %s, fid = %llu.%llu.%llu", path,
          FID_ARGS(*fid));
    return EINVAL;
  }
  const std::string_view name = path.substr(slash + 1);
  // Splitting needs its own request, so an empty span selects the plain one.
  const int err =
      splitKeys.empty()
          ? client->CreateTableRPC(name, parentFid, user, mode, attr, aces, fid, auditValue)
          : client->CreatePreSplitTableRPC(name, parentFid, user, mode, attr, aces, splitKeys, fid,
                                           auditValue);
  if (err != 0) {
    TRACE(ApiCommon, Err, "CreateTable failed for table %s, error %s(%lld)", path, STRERROR(err),
          err);
  }
  return err;
}

int apiCommonCreateColumnFamily(TulmClient* client, const Fid& fid, std::string_view cfName,
                                const ColumnFamilyAttr& schFamily) {
  return client->CreateColumnFamily(fid, cfName, schFamily);
}

int apiCommonModifyColumnFamily(TulmClient* client, const Fid& fid, std::string_view cfName,
                                const ColumnFamilyAttr& schFamily) {
  return client->ModifyColumnFamily(fid, cfName, schFamily);
}

int apiCommonDeleteColumnFamily(TulmClient* client, const Fid& fid, std::string_view cfName) {
  return client->DeleteColumnFamily(fid, cfName);
}

}  // namespace vesk::fs
