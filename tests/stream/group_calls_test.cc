// The calls of consumer groups against the stand-in's coordinator: they find the stream's meta
// server, send subscriptions and acknowledgements there, and name streams in heartbeats by the
// fid of their first tablet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/program_id.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "rpc/rpc_binding.h"
#include "standin/cluster/control_socket.h"
#include "stream/tovrin_admin.h"
#include "support/temp_dir.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

// Sends subscriptions, acknowledgements and heartbeats for members of one group and checks both
// the answers and the requests that the cluster recorded. Subscriptions and acknowledgements go
// through the admin object, which finds the meta server by stream path; heartbeats go to a binding
// the test looked up beforehand. The main test is one long sequence in which each step relies on
// the assignments left by the one before. The procedures defined here select which recorded
// requests are read or counted.
constexpr test::Procedure kSubscribe{ProgramId::TovrinServer, ListenerSubscriptionProc};
constexpr test::Procedure kAck{ProgramId::TovrinServer, ListenerSubscrUpdateAckProc};

std::vector<int32_t> Ids(const TopicSubscription& share) {
  return {share.feedids().begin(), share.feedids().end()};
}

class GroupCallsTest : public testing::Test {
 protected:
  // The control socket is found through the cluster's home and name, so cluster_ must be declared
  // before control_. ASSERT macros cannot be used in a constructor, hence the EXPECT.
  GroupCallsTest()
      : control_(standin::ControlSocket::Connect(
            standin::StateDirectory(cluster_.home().path(), cluster_.name()))) {
    cluster_.MakeStream("/s");
    EXPECT_EQ(admin_.CreateTopic("/s:t", 4), 0);
  }

  // Leaves the tablet fid unset: the admin call has to fill it in, which the first test checks in
  // the recorded request.
  int Subscribe(const std::string& member, SubscriptionResponse* resp) {
    SubscriptionRequest req;
    req.set_listenerid(member);
    req.set_listenergrpid("g");
    req.add_subscriptiontopics("t");
    return admin_.TovrinSubscriptionRequest("/s", &req, resp);
  }

  // Unlike Subscribe, this does no lookup: the caller supplies both the binding and the fid of the
  // stream's first tablet.
  int Heartbeat(RpcBinding* binding, const std::string& member, const Fid& stream,
                HeartbeatResponse* resp) {
    HeartbeatRequest req;
    req.set_listenerid(member);
    req.set_listenergrpid("g");
    FidMsg* fid = req.add_streamfids();
    fid->set_cid(stream.cid);
    fid->set_cinum(stream.cinum);
    fid->set_uniq(stream.uniq);
    return TovrinAdmin::GetDefaultTulmClient()->TovrinHeartbeat(binding, req, resp);
  }

  test::Cluster cluster_;
  standin::ControlSocket control_;
  TovrinAdmin admin_{nullptr, nullptr};
};

TEST_F(GroupCallsTest, SubscriptionsHeartbeatsAndAcknowledgementsReachTheMetaServer) {
  Fid first;
  ASSERT_EQ(admin_.GetMetaServerTablet("/s", &first), 0);
  EXPECT_EQ(first, cluster_.TabletsOf("/s").at(0).fid);
  RpcBinding* metaServer = nullptr;
  ASSERT_EQ(admin_.FindMetaServerBinding("/s", &metaServer), 0);
  ASSERT_NE(metaServer, nullptr);

  SubscriptionResponse one;
  ASSERT_EQ(Subscribe("a", &one), 0);
  ASSERT_EQ(one.subscriptions_size(), 1);
  EXPECT_THAT(Ids(one.subscriptions(0)), ElementsAre(0, 1, 2, 3));
  // The request names the first tablet, which the empty key lies in.
  const std::vector<SubscriptionRequest> sent = cluster_.Messages<SubscriptionRequest>(kSubscribe);
  // Exactly one request so far, so the lookups above sent no subscription of their own and sent[0]
  // is the one from "a".
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].tabletfid().cinum(), first.cinum);
  EXPECT_EQ(sent[0].tabletfid().uniq(), first.uniq);

  // The partitions aimed at "b" go to it once "a" has let go of them.
  SubscriptionResponse two;
  ASSERT_EQ(Subscribe("b", &two), 0);
  // "a" still holds all four partitions, so "b" joins with an empty share instead of getting
  // partitions that are in use.
  EXPECT_THAT(Ids(two.subscriptions(0)), testing::IsEmpty());

  // The heartbeat names the stream by its first tablet, and the answer comes back under it.
  HeartbeatResponse beat;
  ASSERT_EQ(Heartbeat(metaServer, "a", first, &beat), 0);
  ASSERT_EQ(beat.perstreamsubscrresp_size(), 1);
  const SubscriptionResponse& changed = beat.perstreamsubscrresp(0);
  EXPECT_EQ(changed.fid().cinum(), first.cinum);
  ASSERT_EQ(changed.subscriptions_size(), 1);
  // Four partitions over two members make two each: "a" keeps 0 and 1 and is asked to give up 2
  // and 3.
  EXPECT_THAT(Ids(changed.subscriptions(0)), ElementsAre(0, 1));

  SubscriptionUpdateAck ack;
  ack.set_listenerid("a");
  ack.set_listenergrpid("g");
  TopicSubscription* taken = ack.add_topicacks();
  taken->set_topic("t");
  // The sequence number is copied from the heartbeat's answer, so the acknowledgement refers to
  // that very assignment.
  taken->set_assignseqnum(changed.subscriptions(0).assignseqnum());
  ASSERT_EQ(admin_.TovrinSubscriptionAck("/s", &ack), 0);
  // The test set no tablet in the acknowledgement; the admin call added it.
  EXPECT_EQ(cluster_.Messages<SubscriptionUpdateAck>(kAck).at(0).tabletfid().cinum(), first.cinum);
  ASSERT_EQ(Heartbeat(metaServer, "a", first, &beat), 0);
  // Once acknowledged, the change is not sent again.
  EXPECT_EQ(beat.perstreamsubscrresp_size(), 0);
  ASSERT_EQ(Heartbeat(metaServer, "b", first, &beat), 0);
  ASSERT_EQ(beat.perstreamsubscrresp_size(), 1);
  ASSERT_EQ(beat.perstreamsubscrresp(0).subscriptions_size(), 1);
  // The partitions released by "a" reach "b" only now, with its first heartbeat after the
  // acknowledgement.
  EXPECT_THAT(Ids(beat.perstreamsubscrresp(0).subscriptions(0)), ElementsAre(2, 3));

  // The other fields stay as they were, so only the unknown member can cause ENOENT.
  ack.set_listenerid("nobody");
  EXPECT_EQ(admin_.TovrinSubscriptionAck("/s", &ack), ENOENT);
  EXPECT_EQ(Heartbeat(metaServer, "nobody", first, &beat), ENOENT);
  // Without a binding the call fails with -2, not with an errno value such as the ENOENT above.
  EXPECT_EQ(Heartbeat(nullptr, "a", first, &beat), -2);
}

TEST_F(GroupCallsTest, AMovingMetaTabletAnswersErangeAtOnce) {
  control_.Ask(standin::Row{"coordinator-moving", "/s", "1"});
  SubscriptionResponse resp;
  const size_t before = cluster_.Count(kSubscribe);
  EXPECT_EQ(Subscribe("a", &resp), ERANGE);
  // One request means that the error went straight to the caller without a retry.
  EXPECT_EQ(cluster_.Count(kSubscribe) - before, 1U);
  control_.Ask(standin::Row{"coordinator-moving", "/s", "0"});
  // The same member can subscribe as soon as the move is over, so the failed attempt left nothing
  // that blocks it.
  EXPECT_EQ(Subscribe("a", &resp), 0);
}

// Only "/s" was created, so each call fails for "/missing". The checks ask for any nonzero result
// and fix no particular error code.
TEST_F(GroupCallsTest, AStreamThatCannotBeOpenedHasNoMetaServer) {
  Fid fid;
  RpcBinding* binding = nullptr;
  SubscriptionResponse resp;
  SubscriptionRequest req;
  EXPECT_NE(admin_.GetMetaServerTablet("/missing", &fid), 0);
  EXPECT_NE(admin_.FindMetaServerBinding("/missing", &binding), 0);
  EXPECT_NE(admin_.TovrinSubscriptionRequest("/missing", &req, &resp), 0);
}

}  // namespace
}  // namespace vesk::fs
