// A consumer's topic entries: how full names split, and how metadata rows and group assignments
// change the partitions an entry holds.

#include "stream/listener_topic_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "stream/topic_feed.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// An entry held by the test; the last reference deletes it.
struct Held {
  explicit Held(const std::string& name, TopicSubscriptionType type = NONE_LG_TOPIC_SUBSCRIPTION)
      : entry(new ListenerTopicEntry(name, type)) {
    entry->AcquireTopic();
  }
  ~Held() { entry->ReleaseTopic(); }
  ListenerTopicEntry* operator->() const { return entry; }
  ListenerTopicEntry* entry;
};

TovrinTopicMetaEntry Meta(int32_t uniq, int64_t updateSeq, std::vector<int32_t> ids,
                          std::vector<int64_t> maxSeqs = {}) {
  TovrinTopicMetaEntry meta;
  meta.set_topicuniq(uniq);
  meta.set_updateseq(updateSeq);
  for (int32_t id : ids) meta.add_feedids(id);
  if (maxSeqs.empty()) maxSeqs.assign(ids.size(), 0);
  for (int64_t seq : maxSeqs) meta.add_perfeedmaxseqnum(seq);
  return meta;
}

// Partition ids and, after a slash, the last sequence each was made with.
std::vector<std::string> Feeds(const ListenerTopicEntry* entry) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < entry->nFeeds(); ++i) {
    const TovrinTopicFeed* feed = entry->feeds()[i];
    out.push_back(std::to_string(feed->topicFeedID()) + "/" +
                  std::to_string(feed->maxSeqNumAtCreate()));
  }
  return out;
}

std::vector<int32_t> Ids(const std::vector<TovrinTopicFeed*>& feeds) {
  std::vector<int32_t> out;
  for (const TovrinTopicFeed* feed : feeds) out.push_back(feed->topicFeedID());
  return out;
}

TEST(ListenerTopicEntryTest, FullNamesSplitAtTheFirstColonOfTheLastComponent) {
  struct Case {
    std::string name;
    std::string stream;  // Empty for an invalid name.
    std::string topic;
  };
  const Case cases[] = {
      {"/s:t", "/s", "t"},
      {"/a/b:c", "/a/b", "c"},
      {"/a/b:c:d", "", ""},  // A colon in the topic.
      {"/a:b/c", "", ""},    // None in the last component.
      {"/a/:t", "", ""},     // The component starts with it.
      {"/s:", "", ""},
      {"/s:.", "", ""},
      {"/s:..", "", ""},
      {"/s:" + std::string(255, 'x'), "/s", std::string(255, 'x')},
      {"/s:" + std::string(256, 'x'), "", ""},
      {"s:t", "", ""},
      {"/", "", ""},
  };
  for (const Case& c : cases) {
    Held entry(c.name);
    EXPECT_EQ(entry->streamName(), c.stream) << c.name;
    EXPECT_EQ(entry->topicName(), c.topic) << c.name;
    EXPECT_EQ(entry->streamTopicName(), c.name);
  }
  // The name's hash is the one every streams map uses.
  Held a("/s:t");
  Held b("/s:t");
  Held c("/s:u");
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_NE(a->hash(), c->hash());
  EXPECT_TRUE(a->Equals(b.entry));
  EXPECT_FALSE(a->Equals(c.entry));
}

TEST(ListenerTopicEntryTest, MetadataOnlyAddsPartitionsAndALostTopicEmptiesTheEntry) {
  Held entry("/s:t");
  entry->UpdateTopic(Meta(3, 7, {0, 1}, {10, 20}), 0);
  EXPECT_THAT(Feeds(entry.entry), ElementsAre("0/10", "1/20"));
  EXPECT_EQ(entry->topicUniq(), 3);
  EXPECT_EQ(entry->updateSeqNum(), 7);
  // The partitions name the entry's topic, normalized.
  EXPECT_EQ(entry->feeds()[0]->topicFullName(), "/s:t");
  EXPECT_EQ(entry->feeds()[0]->normalizedStreamName(), "/s");
  EXPECT_EQ(entry->feeds()[0]->topicName(), "t");

  // Only the new ones come, each with its own last sequence; the old keep theirs.
  entry->UpdateTopic(Meta(3, 8, {0, 1, 2, 3}, {11, 21, 30, 40}), 0);
  EXPECT_THAT(Feeds(entry.entry), ElementsAre("0/10", "1/20", "2/30", "3/40"));
  EXPECT_EQ(entry->updateSeqNum(), 8);

  for (const bool deleted : {true, false}) {
    TovrinTopicMetaEntry meta = Meta(3, 9, {0, 1});
    meta.set_isdeleted(deleted);
    entry->UpdateTopic(meta, deleted ? 0 : EACCES);
    EXPECT_THAT(Feeds(entry.entry), IsEmpty()) << deleted;
    EXPECT_EQ(entry->topicUniq(), 0);
    EXPECT_FALSE(entry->IsTopicUniqInited());
    EXPECT_EQ(entry->updateSeqNum(), 0);
    entry->UpdateTopic(Meta(4, 1, {0}), 0);
    EXPECT_THAT(Feeds(entry.entry), ElementsAre("0/0"));
  }
}

TEST(ListenerTopicEntryTest, ExplicitPartitionsComeWhenTheTopicHasThem) {
  Held entry("/s:t", EXPLICIT_FEED_SUBSCRIPTION);
  entry->AddExplicitFeed(5);
  entry->AddExplicitFeed(0);
  entry->AddExplicitFeed(5);
  EXPECT_THAT(entry->explicitFeeds(), ElementsAre(5, 0));
  entry->UpdateTopic(Meta(1, 1, {0, 1, 2}), 0);
  EXPECT_THAT(Feeds(entry.entry), ElementsAre("0/0"));
  entry->UpdateTopic(Meta(1, 2, {0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}), 0);
  EXPECT_THAT(Feeds(entry.entry), ElementsAre("0/0", "5/6"));
  entry->RemoveExplicitFeed(5);
  EXPECT_THAT(entry->explicitFeeds(), ElementsAre(0));
}

TEST(ListenerTopicEntryTest, AnAssignmentReplacesAPendingOneOnlyWithAHigherSequence) {
  Held entry("/s:t", LG_TOPIC_SUBSCRIPTION);
  auto update = [](int64_t seq, std::vector<int32_t> ids) {
    auto u = std::make_unique<SubscriptionUpdateWorkItem>();
    u->updateSeqNum = seq;
    u->topicUniq = 2;
    u->feedArr = std::move(ids);
    return u;
  };
  EXPECT_TRUE(entry->SetUpdateWorkItem(update(5, {0, 1, 2})));
  EXPECT_FALSE(entry->SetUpdateWorkItem(update(5, {9})));
  EXPECT_FALSE(entry->SetUpdateWorkItem(update(4, {9})));
  EXPECT_TRUE(entry->SetUpdateWorkItem(update(6, {1, 2, 3})));
  // An answer's error has no sequence of its own: the one the server gave it decides.
  auto failed = [] {
    auto u = std::make_unique<SubscriptionUpdateWorkItem>();
    u->err = ENOENT;
    return u;
  };
  EXPECT_FALSE(entry->SetUpdateWorkItem(failed(), 6));
  EXPECT_TRUE(entry->SetUpdateWorkItem(failed(), 7));
  EXPECT_EQ(entry->updateWorkItem()->err, ENOENT);
  EXPECT_TRUE(entry->SetUpdateWorkItem(update(6, {1, 2, 3})));

  std::vector<TovrinTopicFeed*> added;
  std::vector<TovrinTopicFeed*> removed;
  entry->UpdateTopicFromWorkItem(&added, &removed);
  EXPECT_THAT(Ids(added), ElementsAre(1, 2, 3));
  EXPECT_THAT(removed, IsEmpty());
  EXPECT_FALSE(entry->hasWorkItem());
  EXPECT_EQ(entry->updateSeqNum(), 6);
  EXPECT_EQ(entry->topicUniq(), 2);

  // Kept partitions keep their places; the removed ones are the caller's to destroy.
  ASSERT_TRUE(entry->SetUpdateWorkItem(update(7, {3, 0, 1})));
  added.clear();
  entry->UpdateTopicFromWorkItem(&added, &removed);
  EXPECT_THAT(Ids(added), ElementsAre(0));
  EXPECT_THAT(Ids(removed), ElementsAre(2));
  EXPECT_THAT(Feeds(entry.entry), ElementsAre("1/0", "3/0", "0/0"));
  for (TovrinTopicFeed* feed : removed) delete feed;

  // An update with no ids, as an unsubscription or an error brings, removes everything.
  auto none = std::make_unique<SubscriptionUpdateWorkItem>();
  none->updateSeqNum = 8;
  ASSERT_TRUE(entry->SetUpdateWorkItem(std::move(none)));
  removed.clear();
  added.clear();
  entry->UpdateTopicFromWorkItem(&added, &removed);
  EXPECT_THAT(Ids(removed), ElementsAre(1, 3, 0));
  EXPECT_EQ(entry->nFeeds(), 0U);
  EXPECT_EQ(entry->topicUniq(), 0);
  for (TovrinTopicFeed* feed : removed) delete feed;
}

}  // namespace
}  // namespace vesk::fs
