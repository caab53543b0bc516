// The base of every streams client against a stand-in cluster: which streams it opens and shares,
// which it refuses, how names on the default cluster are written, and the handles that name a
// topic's partition.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/posix/options.h"
#include "client/fresh_process.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "stream/cluster_seam.h"
#include "stream/send_buffer_ref.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "support/temp_dir.h"

namespace vesk::fs {
namespace {

// Checks how TovrinClient opens, shares and evicts stream entries, and how TovrinTopicFeed
// compares topic handles and holds a send buffer. The fixture builds a cluster with one stream and
// one plain table, then a client, and most tests open through that client, inspect the entry and
// hand it back with CloseStream. The error given to CloseStream matters as much as the call,
// because it decides whether the entry stays cached. The default cluster and the connection
// options are shared by the whole process and follow the clients alive in it, so several tests
// depend on the exact order in which clients are made and dropped.
class StreamClientTest : public testing::Test {
 protected:
  // A second cluster must be known before the first client connects, which reads the list.
  explicit StreamClientTest(bool secondCluster = false) {
    // The second cluster is built from cluster_, so cluster_ has to be complete first; without the
    // flag other_ stays null.
    if (secondCluster) {
      other_ = std::make_unique<test::Cluster>(cluster_, test::ClusterOptions{.name = "c2"});
    }
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/4);
    cluster_.MakeTable("/plain", {.json = true});
    client_ = std::make_unique<TovrinClient>(nullptr, TovrinMagic::kAdminMagic, nullptr);
  }

  // For a default cluster named c1, "/s" becomes "/vesk/c1/s".
  std::string OnDefault(std::string_view path) const {
    return "/vesk/" + cluster_.name() + std::string(path);
  }

  // Members are destroyed in reverse order, so the client goes before the clusters it talks to.
  // Keep client_ last.
  test::Cluster cluster_;
  std::unique_ptr<test::Cluster> other_;
  std::unique_ptr<TovrinClient> client_;
};

// Passes the choice to the base constructor because the base already connects the client. By the
// time a body here ran, it would be too late to add a cluster.
class TwoClusterTest : public StreamClientTest {
 protected:
  TwoClusterTest() : StreamClientTest(/*secondCluster=*/true) {}
};

TEST_F(StreamClientTest, NamesOnTheDefaultClusterLoseItsPrefix) {
  const std::string prefix = "/vesk/" + cluster_.name();
  EXPECT_EQ(TovrinClient::GetDefaultClusterPrefixInfo(), prefix);
  ASSERT_NE(TovrinClient::GetDefaultTulmClient(), nullptr);
  EXPECT_EQ(TovrinClient::GetDefaultTulmClient()->clusterName(), cluster_.name());

  struct Case {
    std::string name;
    std::string normalized;
  };
  // The prefix goes only when a slash and a further name follow it. The bare prefix, with or
  // without its slash, stays whole, and so does a longer cluster name that merely begins with the
  // same letters.
  const Case cases[] = {
      {prefix + "/s", "/s"},
      {prefix + "/a/b:t", "/a/b:t"},
      {prefix, prefix},
      {prefix + "/", prefix + "/"},
      {prefix + "x/s", prefix + "x/s"},
      {"/vesk/other/s", "/vesk/other/s"},
      {"/s", "/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringRef normalized;
    const uint32_t removed = TovrinClient::GetNormalizedStreamName(c.name, &normalized);
    EXPECT_EQ(normalized, c.normalized);
    // The result is the number of characters cut from the front. With the prefix "/vesk/c1",
    // "/vesk/c1/s" has 10, "/s" has 2, and 8 is returned; an unchanged name gives 0.
    EXPECT_EQ(removed, c.name.size() - c.normalized.size());
  }

  // "/vesk" takes 5 characters and "/c9" 3, so the path starts at the slash at index 8. Zero means
  // that no path follows a cluster name, and the cluster need not exist.
  EXPECT_EQ(TovrinClient::GetIndexOfStreamPath("/vesk/c9/a/s"), 8u);
  EXPECT_EQ(TovrinClient::GetIndexOfStreamPath("/vesk/c9"), 0u);
  EXPECT_EQ(TovrinClient::GetIndexOfStreamPath("/a/s"), 0u);
}

TEST_F(StreamClientTest, CachedOpensShareOneEntry) {
  TovrinStreamInfo* first;
  TovrinStreamInfo* second;
  ASSERT_EQ(client_->OpenStream("/s", true, &first), 0);
  // The qualified spelling must reach the entry that the short one made, so the cache cannot be
  // keyed by the name as typed.
  ASSERT_EQ(client_->OpenStream(OnDefault("/s"), true, &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->refCount(), 3u);  // The cache and two callers.
  EXPECT_EQ(first->streamName(), "/s");
  EXPECT_EQ(client_->LookupFid(first->fid()), "/s");

  // Closing with 0 gives back the caller's reference alone. The cache keeps its own, which is why
  // the third open finds the same entry with a count of 2.
  client_->CloseStream(first, 0);
  client_->CloseStream(second, 0);
  TovrinStreamInfo* third;
  ASSERT_EQ(client_->OpenStream("/s", true, &third), 0);
  EXPECT_EQ(third, first);
  EXPECT_EQ(third->refCount(), 2u);
  client_->CloseStream(third, 0);
}

TEST_F(StreamClientTest, UncachedOpensAreTheirCallersAlone) {
  TovrinStreamInfo* first;
  TovrinStreamInfo* second;
  ASSERT_EQ(client_->OpenStream("/s", false, &first), 0);
  ASSERT_EQ(client_->OpenStream("/s", false, &second), 0);
  // Both entries are still held here, so different addresses do prove two separate objects.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->refCount(), 1u);
  // An uncached entry is not entered in the lookup by fid either.
  EXPECT_TRUE(client_->LookupFid(first->fid()).empty());
  client_->CloseStream(first, 0);
  client_->CloseStream(second, 0);
}

TEST_F(StreamClientTest, AStaleTableLeavesTheCache) {
  // The error may arrive with either sign, and both must evict.
  for (int err : {ESTALE, -ESTALE}) {
    SCOPED_TRACE(err);
    TovrinStreamInfo* stale;
    TovrinStreamInfo* other;
    ASSERT_EQ(client_->OpenStream("/s", true, &stale), 0);
    ASSERT_EQ(client_->OpenStream("/s", true, &other), 0);
    // Copied before the close, which gives up the reference that keeps `stale` valid.
    const Fid fid = stale->fid();
    // Two references go here, the caller's and the cache's, which takes the count from 3 to 1.
    client_->CloseStream(stale, err);
    // `other` still holds the evicted entry, so a new one cannot take its address.
    EXPECT_EQ(other->refCount(), 1u);
    EXPECT_TRUE(client_->LookupFid(fid).empty());

    TovrinStreamInfo* fresh;
    ASSERT_EQ(client_->OpenStream("/s", true, &fresh), 0);
    EXPECT_NE(fresh, other);
    // The table itself never changed, so the new entry brings back the same fid.
    EXPECT_EQ(client_->LookupFid(fid), "/s");
    client_->CloseStream(other, 0);
    // Evicts once more, so that the second round also starts without a cached entry.
    client_->CloseStream(fresh, err);
  }
}

TEST_F(StreamClientTest, RefusesWhatIsNoStream) {
  // In turn: no name, a table that is no stream, a path that does not exist, an unknown cluster,
  // and a prefix that names no cluster.
  for (const char* name : {"", "/plain", "/missing", "/vesk/nosuch/s", "/vesk/"}) {
    SCOPED_TRACE(name);
    // Starts from a non-null value to show that a failed open itself writes null.
    TovrinStreamInfo* sinfo = reinterpret_cast<TovrinStreamInfo*>(1);
    EXPECT_EQ(client_->OpenStream(name, true, &sinfo), EINVAL);
    EXPECT_EQ(sinfo, nullptr);
  }
  // Nothing was left locked.
  TovrinStreamInfo* sinfo;
  ASSERT_EQ(client_->OpenStream("/s", true, &sinfo), 0);
  client_->CloseStream(sinfo, 0);
}

TEST_F(StreamClientTest, ReadsTheStreamsAttributes) {
  TovrinStreamInfo* sinfo;
  uint32_t family = 0;
  bool autoCreate = false;
  int32_t partitions = 0;
  ASSERT_EQ(
      client_->GetStreamInodeAndDefaults("/s", true, &sinfo, &family, &autoCreate, &partitions), 0);
  EXPECT_EQ(family, 2u);
  EXPECT_TRUE(autoCreate);
  EXPECT_EQ(partitions, 4);
  client_->CloseStream(sinfo, 0);

  cluster_.MakeStream("/quiet");
  ASSERT_EQ(
      client_->GetStreamInodeAndDefaults("/quiet", true, &sinfo, nullptr, &autoCreate, &partitions),
      0);
  EXPECT_FALSE(autoCreate);
  EXPECT_EQ(partitions, 1);
  client_->CloseStream(sinfo, 0);

  // A refused table leaves no entry behind, so there is nothing to close.
  EXPECT_EQ(client_->GetStreamInodeAndDefaults("/plain", true, &sinfo, nullptr, nullptr, nullptr),
            EINVAL);
  EXPECT_EQ(sinfo, nullptr);
}

TEST_F(StreamClientTest, AReCreatedStreamIsStaleUntilItsOldEntryIsClosed) {
  TovrinStreamInfo* sinfo;
  ASSERT_EQ(client_->OpenStream("/s", true, &sinfo), 0);
  const Fid old = sinfo->fid();
  client_->CloseStream(sinfo, 0);
  const Fid made = cluster_.RecreateTable("/s");

  // The cached entry still names the old table, whose attributes answer ESTALE as they are.
  int err = client_->GetStreamInodeAndDefaults("/s", true, &sinfo, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::abs(err), ESTALE);
  // Unlike a refused open, a stale read still hands over the entry, and the caller has to close
  // it.
  ASSERT_NE(sinfo, nullptr);
  EXPECT_EQ(sinfo->fid(), old);
  // Passing the error on is what evicts the old entry; a close with 0 would leave it for the next
  // open to find.
  client_->CloseStream(sinfo, err);

  bool autoCreate = false;
  ASSERT_EQ(client_->GetStreamInodeAndDefaults("/s", true, &sinfo, nullptr, &autoCreate, nullptr),
            0);
  EXPECT_EQ(sinfo->fid(), made);
  EXPECT_TRUE(autoCreate);
  EXPECT_EQ(client_->LookupFid(made), "/s");
  EXPECT_TRUE(client_->LookupFid(old).empty());
  client_->CloseStream(sinfo, 0);
}

TEST_F(TwoClusterTest, OpensStreamsOfAnotherCluster) {
  other_->MakeStream("/s2");
  TovrinStreamInfo* sinfo;
  ASSERT_EQ(client_->OpenStream("/vesk/c2/s2", true, &sinfo), 0);
  EXPECT_EQ(sinfo->tulmClient()->clusterName(), "c2");
  // The prefix stays in the name because c2 is not the default cluster.
  EXPECT_EQ(sinfo->streamName(), "/vesk/c2/s2");
  // Only the cluster part of the path counts: "/x" was never made, yet the client already
  // connected for c2 comes back.
  EXPECT_EQ(client_->LookupOrAddCluster("/vesk/c2/x"), sinfo->tulmClient());
  client_->CloseStream(sinfo, 0);
  // "/s" exists on the default cluster alone, and a qualified name does not fall back to it.
  EXPECT_EQ(client_->OpenStream("/vesk/c2/s", true, &sinfo), EINVAL);
}

TEST_F(StreamClientTest, TheLastClientForgetsTheDefaultClusterAndTheNextFindsItAgain) {
  auto second = std::make_unique<TovrinClient>(nullptr, TovrinMagic::kProducerMagic, nullptr);
  // Ends this client's hold on the default cluster while the object lives on; `second` still keeps
  // the cluster known.
  client_->CloseClient(nullptr);
  EXPECT_FALSE(TovrinClient::GetDefaultClusterPrefixInfo().empty());
  second.reset();
  EXPECT_TRUE(TovrinClient::GetDefaultClusterPrefixInfo().empty());
  EXPECT_EQ(TovrinClient::GetDefaultTulmClient(), nullptr);

  // The new client is built before the assignment destroys the old one. That destructor must not
  // count the closed client a second time, or the default cluster would be forgotten again here.
  client_ = std::make_unique<TovrinClient>(nullptr, TovrinMagic::kAdminMagic, nullptr);
  EXPECT_EQ(TovrinClient::GetDefaultClusterPrefixInfo(), "/vesk/" + cluster_.name());
}

TEST_F(StreamClientTest, OnlyTheFirstLiveClientSetsTheConnectionOptions) {
  const auto rpcTimeout = [] {
    MutexLock lock(posix::optionsMutex);
    return posix::Options().clientInitParams.rpcTimeout;
  };
  TovrinConfig quick;
  ASSERT_EQ(quick.SetConfigParam("fs.vesk.rpc.timeout", "45"), 0);
  EXPECT_EQ(rpcTimeout(), 300);
  // The fixture's client is alive, so the shared options stay at 300 while this client's own
  // configuration holds 45.
  auto second = std::make_unique<TovrinClient>(&quick, TovrinMagic::kAdminMagic, nullptr);
  EXPECT_EQ(rpcTimeout(), 300);
  EXPECT_EQ(second->config().rpcTimeout(), 45);

  second.reset();
  // Must come before the next line: a plain assignment would build the new client while the old
  // one still lived, and its options would be ignored.
  client_.reset();
  client_ = std::make_unique<TovrinClient>(&quick, TovrinMagic::kAdminMagic, nullptr);
  EXPECT_EQ(rpcTimeout(), 45);
}

TEST_F(StreamClientTest, ALiveClientAlwaysHasTheDefaultCluster) {
  // While the fixture's client lived, the default cluster would never go away and the race could
  // not occur.
  client_.reset();
  // One thread keeps making the process's only other client and closing it again, so that the
  // default cluster comes and goes; a client that is alive must never be without it.
  std::atomic<bool> done = false;
  std::thread churn([&] {
    while (!done.load()) TovrinClient(nullptr, TovrinMagic::kAdminMagic, nullptr);
  });
  int missing = 0;
  for (int i = 0; i < 300; ++i) {
    TovrinClient client(nullptr, TovrinMagic::kAdminMagic, nullptr);
    if (TovrinClient::GetDefaultClusterPrefixInfo().empty()) ++missing;
  }
  // The thread loops until it sees this, so a join before it would never return.
  done = true;
  churn.join();
  EXPECT_EQ(missing, 0);
}

// Counts the attempts to connect the default cluster, each passed on to the real one.
std::atomic<int> defaultConnects = 0;
// The seam's hook is a plain function pointer, so its lambda can capture nothing and must find the
// real function at namespace scope.
TulmClient* (*connectDefault)() = nullptr;

TEST(StreamClientWithoutClusterTest, GoesOnWithoutADefaultClusterAndTheNextClientTriesAgain) {
  // The environment variable and the seam both apply to the whole process, so the changes are kept
  // out of the other tests.
  test::InFreshProcess([] {
    // A home that lists no cluster: the default cannot be connected.
    const test::TempDir home;
    setenv("VESK_HOME", home.path().c_str(), 1);
    StreamClusterSeam seam = streamClusterSeam();
    // Saved before the hook is replaced; afterwards the lambda would be calling itself.
    connectDefault = seam.connectDefault;
    seam.connectDefault = [] {
      ++defaultConnects;
      return connectDefault();
    };
    SetStreamClusterSeam(seam);

    auto first = std::make_unique<TovrinClient>(nullptr, TovrinMagic::kAdminMagic, nullptr);
    auto second = std::make_unique<TovrinClient>(nullptr, TovrinMagic::kProducerMagic, nullptr);
    // A failed connection is not remembered: the second client tries again although the first is
    // still alive.
    EXPECT_EQ(defaultConnects.load(), 2);
    EXPECT_EQ(TovrinClient::GetDefaultTulmClient(), nullptr);
    EXPECT_EQ(TovrinClient::GetDefaultClusterPrefixInfo(), "");

    StringRef normalized;
    // With no default prefix known, there is nothing to cut.
    EXPECT_EQ(TovrinClient::GetNormalizedStreamName("/vesk/c1/s", &normalized), 0u);
    EXPECT_EQ(normalized, "/vesk/c1/s");
    for (const char* name : {"/s", "/vesk/c1/s"}) {
      SCOPED_TRACE(name);
      TovrinStreamInfo* sinfo = nullptr;
      // The cluster list is missing, which the trace tells.
      EXPECT_EQ(second->OpenStream(name, true, &sinfo), ENOENT);
      EXPECT_EQ(sinfo, nullptr);
    }
    first.reset();
    second.reset();
    TovrinClient third(nullptr, TovrinMagic::kAdminMagic, nullptr);
    // One more than before, so the failed opens made no attempt of their own.
    EXPECT_EQ(defaultConnects.load(), 3);
  });
}

// Counts its references as a producer's send buffer would, and notes its close.
class FakeSendBuffer : public RefCountedSendBuffer {
 public:
  bool closed = false;

 private:
  // Notes the event and frees nothing, so the tests can keep these buffers on the stack and read
  // `closed` after the last reference is gone.
  void LastReferenceDropped(JNIEnv* /*env*/) override { closed = true; }
};

TEST_F(StreamClientTest, HandlesOfOnePartitionAreEqualHoweverTheStreamIsWritten) {
  const std::string full = OnDefault("/s:t");
  // Leaves off the two characters of ":t": "/vesk/c1/s:t" has 12, so the stream part has 10.
  const uint32_t streamSz = static_cast<uint32_t>(full.size()) - 2;
  TovrinTopicFeed qualified(full, streamSz, 1, 3, true, true);
  TovrinTopicFeed plain("/s:t", 2, 1, 3, false, true);
  TovrinTopicFeed apart("/s", "t", 3, true, true);
  TovrinTopicFeed otherPartition("/s:t", 2, 1, 4, true, true);
  TovrinTopicFeed otherTopic("/s:u", 2, 1, 3, true, true);
  // The normalized names compared below are set up by this call, so it comes before any hash or
  // comparison.
  for (TovrinTopicFeed* feed : {&qualified, &plain, &apart, &otherPartition, &otherTopic}) {
    feed->Normalize();
  }

  EXPECT_EQ(qualified.originalTopicFullName(), full);
  EXPECT_EQ(qualified.topicFullName(), "/s:t");
  EXPECT_EQ(qualified.streamName(), OnDefault("/s"));
  EXPECT_EQ(qualified.normalizedStreamName(), "/s");
  EXPECT_EQ(qualified.topicName(), "t");
  // Built from separate parts, this handle has no joined name, yet it must still equal `plain`;
  // equality cannot rest on the full name.
  EXPECT_EQ(apart.topicFullName(), "");

  // Equal handles must hash alike to work as keys. Unequal ones may collide, so their hashes are
  // not compared.
  EXPECT_EQ(TovrinTopicFeed::FeedHashFunction(&qualified),
            TovrinTopicFeed::FeedHashFunction(&plain));
  EXPECT_TRUE(TovrinTopicFeed::Equals(&qualified, &plain));
  EXPECT_TRUE(TovrinTopicFeed::Equals(&plain, &apart));
  EXPECT_FALSE(TovrinTopicFeed::Equals(&qualified, &otherPartition));
  EXPECT_FALSE(TovrinTopicFeed::Equals(&qualified, &otherTopic));
  EXPECT_FALSE(TovrinTopicFeed::Equals(&qualified, nullptr));
}

TEST_F(StreamClientTest, HandlesCacheOneSendBufferWithAReference) {
  TovrinTopicFeed feed("/s:t", 2, 1, 0, true, true);
  FakeSendBuffer first;
  FakeSendBuffer second;
  first.IncRefCount();  // Its producer's.
  second.IncRefCount();
  EXPECT_EQ(feed.GetCachedSendBufferWithRefCount(), nullptr);

  feed.SetCachedSendBufferWithRefCount(&first, nullptr);
  // Setting the buffer already held takes no second reference: the producer's and the handle's
  // make 2.
  feed.SetCachedSendBufferWithRefCount(&first, nullptr);
  EXPECT_EQ(first.refCount(), 2u);
  RefCountedSendBuffer* got = feed.GetCachedSendBufferWithRefCount();
  EXPECT_EQ(got, &first);
  EXPECT_EQ(first.refCount(), 3u);
  // The getter added a reference for its caller, who has to drop it.
  got->DecRefCount(nullptr);

  // The producer lets go of the first buffer; the handle's reference is then the last.
  first.DecRefCount(nullptr);
  EXPECT_FALSE(first.closed);
  // Replacing the buffer releases the old one, whose count falls from 1 to 0 and closes it.
  feed.SetCachedSendBufferWithRefCount(&second, nullptr);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(second.refCount(), 2u);
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(second.refCount(), 1u);
  EXPECT_EQ(feed.GetCachedSendBufferWithRefCount(), nullptr);

  // A handle that leaves the partition to the producer never caches.
  TovrinTopicFeed anyPartition("/s:t", 2, 1, kAnyPartition, true, true);
  TovrinTopicFeed anyApart("/s", "t", kAnyPartition, true, true);
  EXPECT_FALSE(anyPartition.shouldCacheSendBuffer());
  EXPECT_FALSE(anyApart.shouldCacheSendBuffer());
  // Ignored without taking a reference, so only the producer's remains.
  anyPartition.SetCachedSendBufferWithRefCount(&second, nullptr);
  EXPECT_EQ(second.refCount(), 1u);
  EXPECT_EQ(anyPartition.GetCachedSendBufferWithRefCount(), nullptr);
}

}  // namespace
}  // namespace vesk::fs
