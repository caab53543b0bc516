#include "base/errors.h"
#include "client/tulm_client.h"

namespace vesk::fs {

int TulmClient::LookupTabletRPC(Inode&, StringRef, TabletEntry*, bool) { return ENOSYS; }

int TulmClient::LookupPartitionRPC(Inode&, TabletEntry*) { return ENOSYS; }

int TulmClient::GetTabletsRPC(Inode&, StringRef, int, TabletLookupResponse*) { return ENOSYS; }

}  // namespace vesk::fs
