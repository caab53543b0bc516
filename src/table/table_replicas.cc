#include "base/errors.h"
#include "client/tulm_client.h"

namespace vesk::fs {

int TulmClient::AddTableReplica(const Fid&, const TableReplicaDesc&, uint64_t*) { return ENOSYS; }

int TulmClient::EditTableReplica(const Fid&, std::string_view, std::string_view, bool,
                                 const TableReplicaDesc&, uint64_t*) {
  return ENOSYS;
}

int TulmClient::RemoveTableReplica(const Fid&, const TableReplicaDesc&) { return ENOSYS; }

int TulmClient::ListTableReplicas(const Fid&, bool, bool, TableReplicaListResponse*) {
  return ENOSYS;
}

int TulmClient::GetTableReplicationStats(const Fid&, TableActivity*) { return ENOSYS; }

int TulmClient::GetTableReplicationStatsOnCid(const Fid&, uint32_t, TableActivity*) {
  return ENOSYS;
}

int TulmClient::AddTableUpstream(const Fid&, const TableUpstreamDesc&, uint64_t*) { return ENOSYS; }

int TulmClient::RemoveTableUpstream(const Fid&, const TableUpstreamDesc&) { return ENOSYS; }

int TulmClient::ListTableUpstreams(const Fid&, TableUpstreamListResponse*) { return ENOSYS; }

int TulmClient::GetGatewayIps(const char*, std::string_view, bool, std::vector<uint32_t>*,
                              std::vector<uint64_t>*, uint32_t*) {
  return ENOSYS;
}

}  // namespace vesk::fs
