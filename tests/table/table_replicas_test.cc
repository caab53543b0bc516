// The replicas, upstream sources, replication backlog and gateways of a table, against the
// stand-in's table server.

#include "table/table_replicas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/program_id.h"
#include "client/fid_cache.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "dbserver_replication.pb.h"
#include "error.pb.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::SizeIs;

// The cast narrows the generated enum to the 16-bit procedure number that test::Procedure holds
// beside its program. Faults, counts and recorded requests for the table server are all picked by
// this pair.
constexpr test::Procedure Table(DBProg id) {
  return {ProgramId::DBServer, static_cast<uint16_t>(id)};
}

TableReplicaDesc Replica(const std::string& cluster, const std::string& path) {
  TableReplicaDesc desc;
  desc.set_clustername(cluster);
  desc.set_tablepath(path);
  return desc;
}

TableUpstreamDesc Upstream(const std::string& cluster, const std::string& path) {
  TableUpstreamDesc desc;
  desc.set_clustername(cluster);
  desc.set_tablepath(path);
  return desc;
}

// Two arguments fill two fields each: buckets sets bucketspending and asyncbuckets, and bytes sets
// bytespending and putspending. A merge that forgets one field of a pair therefore fails the
// comparisons below. Error codes keep their order and their duplicates.
TableReplicaStatus Status(uint32_t idx, uint32_t minTs, uint32_t maxTs, uint32_t buckets,
                          uint64_t bytes, std::vector<int> errorCodes = {}) {
  TableReplicaStatus status;
  status.set_replicaidx(idx);
  status.set_minpendingts(minTs);
  status.set_maxpendingts(maxTs);
  status.set_bucketspending(buckets);
  status.set_asyncbuckets(buckets);
  status.set_bytespending(bytes);
  status.set_putspending(bytes);
  for (const int code : errorCodes) {
    status.add_eerrors()->set_ecode(static_cast<ErrorCode>(code));
  }
  return status;
}

class TableReplicasTest : public testing::Test {
 protected:
  // Throws instead of asserting, because it runs in a member initializer and returns a value,
  // where a fatal gtest assertion cannot be used.
  static std::unique_ptr<TulmClient> Connect() {
    const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
    int err = 0;
    auto client = TulmClient::GetClient({.clusterName = "c1", .ips = radis}, &err);
    if (client == nullptr) throw std::runtime_error(STRERROR(err));
    return client;
  }

  // The order of these members matters. The client connects only once the clock and the cluster
  // exist, the table is made last, and destruction in reverse takes the client down before the
  // cluster that it talks to.
  test::FakeClock clock_;
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_ = Connect();
  const Fid table_ = cluster_.MakeTable("/t");
};

TEST_F(TableReplicasTest, ReplicasAreAddedEditedListedAndRemoved) {
  uint64_t added = 0;
  ASSERT_EQ(client_->AddTableReplica(table_, Replica("c2", "/r"), &added), 0);
  EXPECT_GT(added, 0u);
  const auto addRequest = cluster_.Last<TableReplicaAddRequest>(Table(TableReplicaAddProc));
  EXPECT_EQ(Fid::From(addRequest.tablefid()), table_);
  EXPECT_EQ(addRequest.desc().tablepath(), "/r");
  EXPECT_TRUE(addRequest.has_creds());

  // Only the field to change is set here. The replica to edit is named by the cluster and path
  // arguments, not by this descriptor.
  TableReplicaDesc paused;
  paused.set_ispaused(true);
  uint64_t edited = 0;
  ASSERT_EQ(client_->EditTableReplica(table_, "c2", "/r", false, paused, &edited), 0);
  EXPECT_GT(edited, added);
  const auto editRequest = cluster_.Last<TableReplicaEditRequest>(Table(TableReplicaEditProc));
  EXPECT_EQ(editRequest.replicaclustername(), "c2");
  EXPECT_EQ(editRequest.replicatablepath(), "/r");
  // Asks for presence, not value: a field sent as false passes, and one left out fails.
  EXPECT_TRUE(editRequest.has_allowallcfs());
  EXPECT_TRUE(editRequest.replica().ispaused());

  TableReplicaListResponse list;
  ASSERT_EQ(client_->ListTableReplicas(table_, false, false, &list), 0);
  ASSERT_THAT(list.replicas(), SizeIs(1));
  EXPECT_TRUE(list.replicas(0).ispaused());
  // Without statistics the field is left out of the request, not sent as false.
  EXPECT_FALSE(cluster_.Last<TableReplicaListRequest>(Table(TableReplicaListProc)).has_wantstats());

  TableReplicaListResponse withStats;
  ASSERT_EQ(client_->ListTableReplicas(table_, true, false, &withStats), 0);
  EXPECT_TRUE(cluster_.Last<TableReplicaListRequest>(Table(TableReplicaListProc)).wantstats());
  EXPECT_THAT(withStats.replicastatus(), SizeIs(1));

  ASSERT_EQ(client_->RemoveTableReplica(table_, Replica("c2", "/r")), 0);
  TableReplicaListResponse empty;
  ASSERT_EQ(client_->ListTableReplicas(table_, false, false, &empty), 0);
  EXPECT_THAT(empty.replicas(), IsEmpty());
  // With no reply lost, a second removal gives the server's plain ENOENT. Compare the lost-reply
  // test below, where the client cannot tell whose removal it was and gives ETIMEDOUT.
  EXPECT_EQ(client_->RemoveTableReplica(table_, Replica("c2", "/r")), ENOENT);
}

TEST_F(TableReplicasTest, UpstreamSourcesAreAddedListedAndRemoved) {
  uint64_t vn = 0;
  ASSERT_EQ(client_->AddTableUpstream(table_, Upstream("c0", "/src"), &vn), 0);
  EXPECT_GT(vn, 0u);
  // A caller that does not want the number may pass null. The second source is listed after the
  // first, so index 1 below is "/other".
  ASSERT_EQ(client_->AddTableUpstream(table_, Upstream("c0", "/other"), nullptr), 0);
  TableUpstreamListResponse list;
  ASSERT_EQ(client_->ListTableUpstreams(table_, &list), 0);
  ASSERT_THAT(list.upstreams(), SizeIs(2));
  EXPECT_EQ(list.upstreams(1).tablepath(), "/other");
  ASSERT_EQ(client_->RemoveTableUpstream(table_, Upstream("c0", "/src")), 0);
  ASSERT_EQ(client_->ListTableUpstreams(table_, &list), 0);
  EXPECT_THAT(list.upstreams(), SizeIs(1));
}

TEST_F(TableReplicasTest, ServerAnswersEndTheCallsAsTheyShould) {
  // A status from the server and a rejection by the transport take different ways to the result.
  // E2BIG is turned into EINVAL, EACCES passes through, a rejected procedure becomes ENOSYS, and
  // kErrServerRetry is not returned at all: the request goes out again and the second answer
  // counts.
  const struct {
    const char* what;
    DBProg procedure;
    int status;  // 0: the transport rejects the procedure.
    int result;
    size_t requests;
  } cases[] = {
      {"a replica beyond the limit", TableReplicaAddProc, E2BIG, EINVAL, 1},
      {"an upstream beyond the limit", TableUpstreamAddProc, E2BIG, EINVAL, 1},
      {"an unknown procedure", TableReplicaAddProc, 0, ENOSYS, 1},
      {"a refusal", TableUpstreamAddProc, EACCES, EACCES, 1},
      {"a retry", TableReplicaAddProc, kErrServerRetry, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_.ForgetRequests();
    if (c.status == 0) {
      cluster_.RejectNext(Table(c.procedure));
    } else {
      cluster_.FailNext(Table(c.procedure), c.status);
    }
    // Each case has a path of its own, so an add cannot meet a replica or source left by an
    // earlier case.
    const std::string path = std::string("/") + c.what;
    const int err = c.procedure == TableReplicaAddProc
                        ? client_->AddTableReplica(table_, Replica("c2", path), nullptr)
                        : client_->AddTableUpstream(table_, Upstream("c2", path), nullptr);
    EXPECT_EQ(err, c.result);
    // One request shows that a final error is not tried again, and two that the retry was sent
    // exactly once more.
    EXPECT_EQ(cluster_.Count(Table(c.procedure)), c.requests);
  }
}

// Each change is made and its reply lost. The copy sent again finds the replica or source added
// or gone by the lost try, which may have been this call's own: ETIMEDOUT, the outcome not known.
TEST_F(TableReplicasTest, AChangeWhoseReplyWasLostIsNotToldWhatItsOwnTryDid) {
  // The order of the cases matters: each removal needs what the add before it left on the server.
  // The add of "/r" takes effect although its call ends in ETIMEDOUT, so the first copy of the
  // removal finds the replica, and the second copy finds it gone.
  const struct {
    DBProg procedure;
    std::function<int()> call;
  } cases[] = {
      {TableReplicaAddProc,
       [&] { return client_->AddTableReplica(table_, Replica("c2", "/r"), nullptr); }},
      {TableReplicaRemoveProc,
       [&] { return client_->RemoveTableReplica(table_, Replica("c2", "/r")); }},
      {TableUpstreamAddProc,
       [&] { return client_->AddTableUpstream(table_, Upstream("c0", "/src"), nullptr); }},
      {TableUpstreamRemoveProc,
       [&] { return client_->RemoveTableUpstream(table_, Upstream("c0", "/src")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DBProg_Name(c.procedure));
    test::Fault dropped = cluster_.DropNextReply(Table(c.procedure));
    EXPECT_EQ(c.call(), ETIMEDOUT);
    // One dropped reply means that the second copy was answered. ETIMEDOUT thus comes from how the
    // client reads that answer, not from a server that stayed silent.
    EXPECT_EQ(dropped.hits(), 1);
  }
}

TEST_F(TableReplicasTest, MergingKeepsTheOldestPendingChangeAndAddsTheCounts) {
  // A timestamp of 0 means nothing pending and must not win as the minimum: 100 merged with 0
  // stays 100. Otherwise the smaller minimum and the larger maximum are kept and the counts added,
  // so 100..200 with 50..150 gives 50..200, buckets 1 + 2 = 3 and bytes 10 + 5 = 15. 4000000000
  // does not fit in a signed 32-bit integer, so a signed comparison would wrongly keep 60. Error
  // codes are appended once each, in the order first seen.
  const struct {
    const char* what;
    TableReplicaStatus aggregate;
    TableReplicaStatus current;
    TableReplicaStatus merged;
  } cases[] = {
      {"nothing pending here", Status(1, 100, 200, 1, 10), Status(1, 0, 0, 0, 0),
       Status(1, 100, 200, 1, 10)},
      {"an older change", Status(1, 100, 200, 1, 10), Status(1, 50, 150, 2, 5),
       Status(1, 50, 200, 3, 15)},
      {"the first change", Status(1, 0, 0, 0, 0), Status(1, 50, 60, 1, 1), Status(1, 50, 60, 1, 1)},
      {"a newer change", Status(1, 40, 60, 1, 1), Status(1, 50, 4000000000u, 1, 1),
       Status(1, 40, 4000000000u, 2, 2)},
      {"new kinds of error", Status(1, 1, 1, 0, 0, {1003}),
       Status(1, 1, 1, 0, 0, {1001, 1003, 1001}), Status(1, 1, 1, 0, 0, {1003, 1001})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableActivity aggregate;
    // The two reports carry different container ids, so the check below shows that the aggregate
    // keeps its own 5 and does not take over 7.
    aggregate.set_cid(5);
    *aggregate.add_replicas() = c.aggregate;
    TableActivity current;
    current.set_cid(7);
    *current.add_replicas() = c.current;
    MergeTableActivityReports(current, &aggregate);
    EXPECT_EQ(aggregate.cid(), 5u);
    ASSERT_THAT(aggregate.replicas(), SizeIs(1));
    // Comparing the serialized bytes covers every field at once, including whether a field is set.
    EXPECT_EQ(aggregate.replicas(0).SerializeAsString(), c.merged.SerializeAsString());
  }
}

TEST_F(TableReplicasTest, MergingAppendsAReplicaThatOnlyOneContainerReports) {
  TableActivity aggregate;
  *aggregate.add_replicas() = Status(1, 5, 5, 1, 1);
  TableActivity current;
  // Only the index is set. The appended copy must leave the other fields unset, since zeros
  // written into them would change the serialized bytes.
  TableReplicaStatus bare;
  bare.set_replicaidx(2);
  *current.add_replicas() = bare;
  MergeTableActivityReports(current, &aggregate);
  ASSERT_THAT(aggregate.replicas(), SizeIs(2));
  EXPECT_EQ(aggregate.replicas(1).SerializeAsString(), bare.SerializeAsString());
}

TEST_F(TableReplicasTest, FreshStatisticsComeFromEveryOtherContainerOverSeveralPages) {
  // The table's own container must come first in the volume, because the expected set below is
  // built by skipping the first one. Three containers leave at least two others, enough for the
  // sums to show.
  const test::Volume volume = cluster_.VolumeNamed();
  ASSERT_GE(volume.containers.size(), 3u);
  ASSERT_EQ(volume.containers.front(), table_.cid);
  ASSERT_EQ(client_->AddTableReplica(table_, Replica("c2", "/r"), nullptr), 0);
  // With two entries to a page, three or more containers do not fit on one page.
  cluster_.SetPageLimit(2);
  TableReplicaStatsResponse report;
  *report.mutable_treport()->add_replicas() = Status(0, 50, 70, 1, 10, {1001});
  cluster_.AnswerNext(Table(TableReplicaStatsProc), report, test::kAlways);
  cluster_.ForgetRequests();

  TableReplicaListResponse list;
  ASSERT_EQ(client_->ListTableReplicas(table_, true, true, &list), 0);
  // Even with statistics wanted, the list request does not ask for them here: the third argument
  // has them gathered from the containers instead.
  EXPECT_FALSE(cluster_.Last<TableReplicaListRequest>(Table(TableReplicaListProc)).has_wantstats());
  // A multiset, so that a container asked twice fails the comparison, while the order of the
  // requests does not matter.
  std::multiset<uint32_t> asked;
  for (const auto& request :
       cluster_.Messages<TableReplicaStatsRequest>(Table(TableReplicaStatsProc))) {
    EXPECT_EQ(Fid::From(request.tablefid()), table_);
    asked.insert(request.cid());
  }
  const std::vector<uint32_t> others(volume.containers.begin() + 1, volume.containers.end());
  EXPECT_THAT(asked, ElementsAreArray(std::multiset<uint32_t>(others.begin(), others.end())));
  // Each of the n other containers gives the same report, so two of them make 2 buckets and 20
  // bytes. The timestamps stay 50 and 70, and error 1001 appears once.
  const auto n = static_cast<uint32_t>(others.size());
  ASSERT_THAT(list.replicastatus(), SizeIs(1));
  EXPECT_EQ(list.replicastatus(0).SerializeAsString(),
            Status(0, 50, 70, n, 10 * n, {1001}).SerializeAsString());
}

TEST_F(TableReplicasTest, AFailingContainerGivesItsErrorAndKeepsTheList) {
  ASSERT_EQ(client_->AddTableReplica(table_, Replica("c2", "/r"), nullptr), 0);
  // A single failed call is enough to fail the whole gathering: the replicas already listed stay,
  // but no partial totals are given.
  cluster_.FailNext(Table(TableReplicaStatsProc), EACCES);
  TableReplicaListResponse list;
  EXPECT_EQ(client_->ListTableReplicas(table_, true, true, &list), EACCES);
  EXPECT_THAT(list.replicas(), SizeIs(1));
  EXPECT_THAT(list.replicastatus(), IsEmpty());
}

TEST_F(TableReplicasTest, GatewaysComeInGroupsOfAddresses) {
  cluster_.WriteFile("/dir/file");
  GatewayLookupResponse reply;
  reply.set_status(0);
  reply.set_source(GW_SOURCE_RADI);
  IPPort* first = reply.add_ipports();
  first->add_hosts(0x7f000001);
  first->add_hosts(0x0a000002);
  first->set_port(7000);
  IPPort* second = reply.add_ipports();
  // The last address has its top bit set and is negative as an int32_t, yet it must come out with
  // the same bits.
  for (const int32_t host : {0x0a000003, 0x0a000004, static_cast<int32_t>(0xc0a80105)}) {
    second->add_hosts(host);
  }
  second->set_port(7001);
  cluster_.AnswerNext(Table(GatewayLookupProc), reply);

  std::vector<uint32_t> hosts;
  std::vector<uint64_t> ips;
  uint32_t source = 99;
  ASSERT_EQ(client_->GetGatewayIps(nullptr, "/dir/file", true, &hosts, &ips, &source), 0);
  // One count of addresses for each group, not end positions, which would be 2 and 5. The
  // addresses themselves lie flat in ips, group after group.
  EXPECT_THAT(hosts, ElementsAre(2, 3));
  // Each value holds the address in its upper 32 bits and the port in the low ones: 7000 is 0x1b58
  // and 7001 is 0x1b59.
  EXPECT_THAT(ips, ElementsAre(0x7f0000010000'1b58, 0x0a0000020000'1b58, 0x0a0000030000'1b59,
                               0x0a0000040000'1b59, 0xc0a801050000'1b59));
  EXPECT_EQ(source, GW_SOURCE_RADI);
  const auto request = cluster_.Last<GatewayLookupRequest>(Table(GatewayLookupProc));
  EXPECT_EQ(request.clustername(), "c1");
  EXPECT_TRUE(request.skipcache());
  EXPECT_TRUE(request.has_creds());

  // Where the server looked is told even when it found nothing it may give.
  reply.set_status(EACCES);
  reply.set_source(GW_SOURCE_CONF);
  cluster_.AnswerNext(Table(GatewayLookupProc), reply);
  // The vectors still hold the first answer, so this also shows that a refusal empties them.
  EXPECT_EQ(client_->GetGatewayIps("c2", "/dir/file", false, &hosts, &ips, &source), EACCES);
  EXPECT_EQ(source, GW_SOURCE_CONF);
  EXPECT_THAT(hosts, IsEmpty());
  EXPECT_THAT(ips, IsEmpty());
}

TEST_F(TableReplicasTest, AGatewayLookupEndsAsItsServerSays) {
  cluster_.WriteFile("/file");
  const struct {
    const char* what;
    const char* cluster;
    int result;
    size_t requests;
  } cases[] = {
      {"no gateway known", "c9", 0, 1},
      {"a procedure that the server lacks", "c9", ENOSYS, 1},
      {"a server that asks for a retry", nullptr, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_.ForgetRequests();
    // The expected values also choose the fault: a case that expects ENOSYS gets a rejection, and
    // one that expects two requests gets a retry. Keep this in mind when adding a case.
    if (c.result == ENOSYS) cluster_.RejectNext(Table(GatewayLookupProc));
    if (c.requests == 2) cluster_.FailNext(Table(GatewayLookupProc), kErrServerRetry);
    // Filled beforehand, so that empty vectors afterwards prove that the call cleared them, on
    // success with no gateway as well as on failure.
    std::vector<uint32_t> hosts = {1};
    std::vector<uint64_t> ips = {1};
    EXPECT_EQ(client_->GetGatewayIps(c.cluster, "/file", false, &hosts, &ips, nullptr), c.result);
    EXPECT_THAT(hosts, IsEmpty());
    EXPECT_THAT(ips, IsEmpty());
    EXPECT_EQ(cluster_.Count(Table(GatewayLookupProc)), c.requests);
    // A null cluster name stands for the client's own cluster in the request.
    EXPECT_EQ(cluster_.Last<GatewayLookupRequest>(Table(GatewayLookupProc)).clustername(),
              c.cluster != nullptr ? c.cluster : "c1");
  }
}

TEST_F(TableReplicasTest, AGatewayFileIsFoundBelowItsCachedParent) {
  const Fid file = cluster_.WriteFile("/dir/file");
  Fid dir;
  // Puts the parent into the path cache first. The file's own entry is then accepted below it.
  ASSERT_EQ(client_->LookupFid("/dir", &dir, LookupOptions{.resolve_last = true}), 0);
  std::vector<uint32_t> hosts;
  std::vector<uint64_t> ips;
  ASSERT_EQ(client_->GetGatewayIps(nullptr, "/dir/file", false, &hosts, &ips, nullptr), 0);
  Fid cached;
  ASSERT_TRUE(client_->fidCache().GetFidFromCache("/dir/file", client_->PathWalker(), &cached));
  EXPECT_EQ(cached, file);

  // The parent's entry runs out while the walk below it is on its way: the file has no more proof.
  cluster_.WriteFile("/dir/late");
  clock_.Advance(1s);
  // Counted before the thread starts, so that the wait below can tell its walk from earlier ones.
  const size_t walks = cluster_.Count(PathWalkPlusProc);
  test::Fault held = cluster_.HoldNextReply(PathWalkPlusProc);
  std::thread looker([&] {
    EXPECT_EQ(client_->GetGatewayIps(nullptr, "/dir/late", false, &hosts, &ips, nullptr), 0);
  });
  // The clock may move only after the walk has reached the server. Moved sooner, the parent could
  // run out before the lookup starts, and the case meant here would not occur. The parent is 1s
  // old when the walk leaves and 3s old when its reply arrives.
  cluster_.AwaitCount(PathWalkPlusProc, walks + 1);
  clock_.Advance(2s);
  // The release must come before the join, since the thread is waiting for the held reply. Until
  // the join, hosts and ips belong to that thread.
  held.Release();
  looker.join();
  EXPECT_FALSE(client_->fidCache().GetFidFromCache("/dir/late", client_->PathWalker(), &cached));

  cluster_.ForgetRequests();
  // A missing file and a missing parent both end at the path walk, so no gateway request is sent.
  EXPECT_EQ(client_->GetGatewayIps(nullptr, "/dir/none", false, &hosts, &ips, nullptr), ENOENT);
  EXPECT_EQ(client_->GetGatewayIps(nullptr, "/none/file", false, &hosts, &ips, nullptr), ENOENT);
  EXPECT_EQ(cluster_.Count(Table(GatewayLookupProc)), 0u);
}

}  // namespace
}  // namespace vesk::fs
