#include "base/errors.h"
#include "client/tulm_client.h"

namespace vesk::fs {

int TulmClient::CreateColumnFamily(const Fid&, std::string_view, const ColumnFamilyAttr&) {
  return ENOSYS;
}

int TulmClient::ModifyColumnFamily(const Fid&, std::string_view, const ColumnFamilyAttr&) {
  return ENOSYS;
}

int TulmClient::DeleteColumnFamily(const Fid&, std::string_view) { return ENOSYS; }

int TulmClient::ModifyTableAttr(const Fid&, const TableAttr*, const TableAces*, bool, uint64_t*) {
  return ENOSYS;
}

int TulmClient::GetTableAttr(const Fid&, bool, GetTableSchemaResponse*) { return ENOSYS; }

int TulmClient::SchemaRefresh(const Fid&, uint64_t) { return ENOSYS; }

int TulmClient::SplitTableRegion(const Fid&, bool) { return ENOSYS; }

int TulmClient::PackTableRegion(const Fid&, int) { return ENOSYS; }

int TulmClient::MergeTableRegion(const Fid&) { return ENOSYS; }

int TulmClient::TabletStat(const Fid&, TabletStatResponse*) { return ENOSYS; }

void TulmClient::RefreshSchemaOnAllTablets(Inode&, uint64_t) {}

}  // namespace vesk::fs
