#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"

namespace vesk::fs {

int TulmClient::OpenTable(std::string_view, InodeRef*, std::string*) { return ENOSYS; }

int TulmClient::ListColumnFamily(const Fid&, bool, ColumnFamilyScanResponse*) { return ENOSYS; }

}  // namespace vesk::fs
