// The table server's procedures for the replicas and upstream sources of a table, and for the
// gateways that carry replication to other clusters. No change travels: the lists are only kept.

#include <algorithm>

#include "dbserver_replication.pb.h"
#include "standin/cluster/tables/table_access.h"
#include "standin/cluster/tables/table_procedures.h"

namespace vesk::fs::standin::tables {
namespace {

// The most replicas, and the most upstream sources, that a table may have.
constexpr int kMaxLinks = 64;

template <typename Desc>
void RequireNamed(const Desc& desc) {
  Require(!desc.clustername().empty() && !desc.tablepath().empty(), "a cluster and a table path");
}

// A replica or source is known by its cluster and path.
template <typename Desc>
auto FindLink(std::vector<Desc>& links, const std::string& cluster, const std::string& path) {
  // The match is exact, and the iterator holds until the vector changes.
  return std::ranges::find_if(links, [&](const Desc& link) {
    return link.clustername() == cluster && link.tablepath() == path;
  });
}

template <typename Desc>
void AddLink(std::vector<Desc>& links, const Desc& desc) {
  RequireNamed(desc);
  // Looked for before the limit is tested, so that a full table still answers EEXIST for a link
  // that it has.
  FailIf(FindLink(links, desc.clustername(), desc.tablepath()) != links.end(), EEXIST);
  FailIf(std::ssize(links) >= kMaxLinks, E2BIG);
  // One above the highest index in the list, whatever the caller sent: 0, 1 and 3 give 4, and an
  // empty list gives 0. Gaps are not filled, but once the link with the highest index is removed,
  // that index can be given out again.
  uint32_t idx = 0;
  for (const Desc& link : links) idx = std::max(idx, link.idx() + 1);
  links.push_back(desc);
  links.back().set_idx(idx);
}

// The links that remain keep their indexes, which name a replica in its status and are not
// positions in the list.
template <typename Desc>
void RemoveLink(std::vector<Desc>& links, const Desc& desc) {
  RequireNamed(desc);
  const auto found = FindLink(links, desc.clustername(), desc.tablepath());
  FailIf(found == links.end(), ENOENT);
  links.erase(found);
}

// Reports one status for each replica, in the list's order and with nothing pending. The replica
// list and the statistics call share it.
void DescribeBacklog(const Schema& schema, TableActivity* activity) {
  for (const TableReplicaDesc& replica : schema.replicas) {
    TableReplicaStatus& status = *activity->add_replicas();
    status.set_replicaidx(replica.idx());
    status.set_minpendingts(0);
    status.set_maxpendingts(0);
    status.set_bucketspending(0);
    status.set_bytespending(0);
    status.set_putspending(0);
    status.set_asyncbuckets(0);
  }
}

// The additions and removals of replicas (`kLinks` = &Schema::replicas) and of upstream sources.
template <auto kLinks, typename Request, typename Response>
void AddLinkOf(Call& call, const Request& request, Response& response) {
  // The member pointer picks the vector within the schema, so that one body serves replicas and
  // upstream sources. Changed comes after the edit, and its result is the schema version that the
  // reply gives.
  Table& table = ReachTable(call, request.tablefid(), kUpdate, kChangesSchema).table;
  AddLink(table.schema.*kLinks, request.desc());
  response.set_schemavn(TableStore::Changed(table));
}

template <auto kLinks, typename Request, typename Response>
void RemoveLinkOf(Call& call, const Request& request, Response&) {
  Table& table = ReachTable(call, request.tablefid(), kUpdate, kChangesSchema).table;
  RemoveLink(table.schema.*kLinks, request.desc());
  // Called for its effect on the table; the version it returns is not put in this reply.
  TableStore::Changed(table);
}

void TableReplicaEdit(Call& call, const TableReplicaEditRequest& request,
                      TableReplicaEditResponse& response) {
  Require(!request.replicaclustername().empty() && !request.replicatablepath().empty(),
          "the replica's cluster and table path");
  Table& table = ReachTable(call, request.tablefid(), kUpdate, kChangesSchema).table;
  std::vector<TableReplicaDesc>& replicas = table.schema.replicas;
  const auto found = FindLink(replicas, request.replicaclustername(), request.replicatablepath());
  FailIf(found == replicas.end(), ENOENT);
  // The edit is made on a copy, so that a clash found below leaves the stored replica as it was.
  TableReplicaDesc edited = *found;
  // Fields that the request leaves out keep their stored values. MergeFrom appends to repeated
  // fields: stored qualifiers a and b with c asked for would become a, b and c, hence the
  // replacement that follows.
  edited.MergeFrom(request.replica());
  if (!request.replica().qualifiers().empty()) {
    *edited.mutable_qualifiers() = request.replica().qualifiers();
  }
  // Comes after the qualifiers are replaced, so that it wins over any in the same request.
  if (request.allowallcfs()) edited.clear_qualifiers();
  // The merge may have brought in another index; the replica keeps its own.
  edited.set_idx(found->idx());
  // A replica that was not renamed finds itself here, which is no clash.
  const auto clash = FindLink(replicas, edited.clustername(), edited.tablepath());
  FailIf(clash != replicas.end() && clash != found, EEXIST);
  *found = std::move(edited);
  response.set_schemavn(TableStore::Changed(table));
}

void TableReplicaList(Call& call, const TableReplicaListRequest& request,
                      TableReplicaListResponse& response) {
  const Schema& schema = ReachTable(call, request.tablefid(), kRead).table.schema;
  for (const TableReplicaDesc& replica : schema.replicas) *response.add_replicas() = replica;
  if (!request.wantstats()) return;
  TableActivity activity;
  DescribeBacklog(schema, &activity);
  *response.mutable_replicastatus() = activity.replicas();
}

// Asked of each container of the table's volume, on its master.
void TableReplicaStats(Call& call, const TableReplicaStatsRequest& request,
                       TableReplicaStatsResponse& response) {
  Require(request.has_cid() && request.has_tablefid(), "a container and a table");
  const Container& container = Reach(call, request.cid(), kUpdate);
  FailIf(container.withoutMaster, ESRCH);
  const Node& node = call.store.Get(request.tablefid());
  FailIf(!node.Is(FTKvstore) || node.attr.subtype() != FSTKvTable, EINVAL);
  // The container need not be the table's own, just one of the same volume, because each of them
  // is asked.
  FailIf(container.volume != node.container->volume, EINVAL);
  const Table& table = call.cluster.tables.ReachTable(node.fid);
  TableActivity& activity = *response.mutable_treport();
  activity.set_cid(request.cid());
  *activity.mutable_tablefid() = request.tablefid();
  DescribeBacklog(table.schema, &activity);
}

void TableUpstreamList(Call& call, const TableUpstreamListRequest& request,
                       TableUpstreamListResponse& response) {
  const Schema& schema = ReachTable(call, request.tablefid(), kRead).table.schema;
  for (const TableUpstreamDesc& upstream : schema.upstreams) *response.add_upstreams() = upstream;
}

// The stand-in knows no gateway of any cluster.
void GatewayLookup(Call&, const GatewayLookupRequest& request, GatewayLookupResponse& response) {
  Require(!request.clustername().empty(), "a cluster's name");
  response.set_source(GW_SOURCE_NONE);
}

}  // namespace

// Adding and removing use the same two templates for both lists; the member pointer given here
// decides which list a procedure changes.
void AddReplicaProcedures(Service& service) {
  service.Add(TableReplicaAddProc,
              AddLinkOf<&Schema::replicas, TableReplicaAddRequest, TableReplicaAddResponse>);
  service.Add(TableReplicaEditProc, TableReplicaEdit);
  service.Add(
      TableReplicaRemoveProc,
      RemoveLinkOf<&Schema::replicas, TableReplicaRemoveRequest, TableReplicaRemoveResponse>);
  service.Add(TableReplicaListProc, TableReplicaList);
  service.Add(TableReplicaStatsProc, TableReplicaStats);
  service.Add(TableUpstreamAddProc,
              AddLinkOf<&Schema::upstreams, TableUpstreamAddRequest, TableUpstreamAddResponse>);
  service.Add(
      TableUpstreamRemoveProc,
      RemoveLinkOf<&Schema::upstreams, TableUpstreamRemoveRequest, TableUpstreamRemoveResponse>);
  service.Add(TableUpstreamListProc, TableUpstreamList);
  service.Add(GatewayLookupProc, GatewayLookup);
}

}  // namespace vesk::fs::standin::tables
