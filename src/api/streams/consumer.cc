// streams_consumer_*: a C program's consumer. Each function checks its arguments and handles,
// normalizes the partitions it is given and calls one operation of the consumer; rebalances and
// finished commits reach the program through its own callbacks.

#include <vesk_streams.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "api/boundary.h"
#include "api/streams/handles.h"
#include "stream/listener.h"
#include "stream/listener_callbacks.h"
#include "stream/result_set.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "trace/trace.h"

namespace vesk::fs::streams_api {
namespace {

// The consumer's handles as the program's callbacks take them.
std::vector<streams_topic_partition_t> HandlesOf(TovrinTopicFeed* const* feeds, uint32_t count) {
  std::vector<streams_topic_partition_t> handles(count);
  for (uint32_t i = 0; i < count; ++i) handles[i] = ToHandle(feeds[i]);
  return handles;
}

// Calls the program's assign and revoke callbacks, either of which may be absent.
class ListenerRebalanceCallbackC final : public ListenerRebalanceCallback {
 public:
  ListenerRebalanceCallbackC(streams_rebalance_cb assignCb, streams_rebalance_cb revokeCb,
                             void* ctx)
      : assignCb_(assignCb), revokeCb_(revokeCb), ctx_(ctx) {}

  void DoPartitionAssignCallback(JNIEnv* /*env*/, TovrinTopicFeed** feeds,
                                 uint32_t count) override {
    Call(assignCb_, feeds, count);
  }
  void DoPartitionRevokeCallback(JNIEnv* /*env*/, TovrinTopicFeed** feeds,
                                 uint32_t count) override {
    Call(revokeCb_, feeds, count);
  }
  void CleanUp(JNIEnv* /*env*/) override {}

 private:
  void Call(streams_rebalance_cb callback, TovrinTopicFeed** feeds, uint32_t count) {
    if (callback == nullptr) return;
    std::vector<streams_topic_partition_t> handles = HandlesOf(feeds, count);
    // The consumer's handles are the callback's for its call.
    Lend(feeds, count);
    CallBack(callback, handles.data(), count, ctx_);
    GiveBack(feeds, count);
  }

  const streams_rebalance_cb assignCb_;
  const streams_rebalance_cb revokeCb_;
  void* const ctx_;
};

// Calls the program's commit callback. A commit of the program's own partitions keeps their
// handles, as the consumer takes them, for as long as the commit runs, and hands the program's
// arrays back; a commit of every position hands back what the consumer committed, which the base
// frees.
class ListenerCommitCallbackC final : public ListenerCommitCallback {
 public:
  // Every position.
  ListenerCommitCallbackC(streams_commit_cb callback, void* ctx) : cb_(callback), ctx_(ctx) {}
  // The program's partitions and offsets; `feeds` are the consumer's view of `partitions`.
  ListenerCommitCallbackC(streams_commit_cb callback, void* ctx,
                          std::vector<TovrinTopicFeed*> feeds,
                          streams_topic_partition_t* partitions, int64_t* offsets, uint32_t count)
      : ListenerCommitCallback(feeds.data(), offsets, count),
        cb_(callback),
        ctx_(ctx),
        ownFeeds_(std::move(feeds)),
        callerPartitions_(partitions),
        callerOffsets_(offsets) {
    // A vector's buffer stays where it is when the vector is moved.
    feeds_ = ownFeeds_.data();
    feedsSet_ = count > 0;
  }

  void OnCommitCompletion(JNIEnv* /*env*/, int32_t err) override {
    if (cb_ == nullptr) return;
    if (callerPartitions_ != nullptr && feeds_ == ownFeeds_.data()) {
      CallBack(cb_, err, callerPartitions_, callerOffsets_, numFeeds_, ctx_);
      return;
    }
    std::vector<streams_topic_partition_t> handles = HandlesOf(feeds_, numFeeds_);
    Lend(feeds_, numFeeds_);
    CallBack(cb_, err, handles.data(), const_cast<int64_t*>(offsets_), numFeeds_, ctx_);
    GiveBack(feeds_, numFeeds_);
  }
  // What the consumer filled in goes with the base; the program's arrays stay the program's.
  void CleanUp(JNIEnv* /*env*/) override {}

 private:
  const streams_commit_cb cb_;
  void* const ctx_;
  std::vector<TovrinTopicFeed*> ownFeeds_;
  streams_topic_partition_t* const callerPartitions_ = nullptr;
  int64_t* const callerOffsets_ = nullptr;
};

// The partitions of a call, each held for as long as the call runs.
class Partitions {
 public:
  // Checks each handle in turn and normalizes it before the next; those before a bad one stay
  // normalized. `negativeId` is the line for a partition id below 0; with `offsets`, a negative
  // offset is refused too.
  int Enter(streams_topic_partition_t* partitions, uint32_t count, const char* negativeId,
            const char* function, const int64_t* offsets = nullptr) {
    // Held in an array, whose elements go in the reverse order of their making, as calls nest.
    calls_ = std::make_unique<PartitionHandle[]>(count);
    feeds_.assign(count, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      if (const int err = calls_[i].Enter(partitions[i], function)) return err;
      TovrinTopicFeed* const feed = calls_[i].get();
      if (feed->topicFeedID() < 0) return Refuse(negativeId);
      if (offsets != nullptr && offsets[i] < 0) return Refuse("cursor value is negative");
      feed->Normalize();
      feeds_[i] = feed;
    }
    return 0;
  }

  TovrinTopicFeed** data() { return feeds_.data(); }
  std::vector<TovrinTopicFeed*> release() { return std::move(feeds_); }

 private:
  std::unique_ptr<PartitionHandle[]> calls_;
  std::vector<TovrinTopicFeed*> feeds_;
};

// The checks of a commit of chosen partitions, in their order.
int CommitCheck(const ConsumerHandle& listener, streams_consumer_t consumer,
                streams_topic_partition_t* partitions, const int64_t* offsets, uint32_t count,
                const char* function, Partitions* feeds) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (count > 0 && partitions == nullptr) return Refuse("topic partition array is NULL");
  if (count > 0 && offsets == nullptr) return Refuse("cursor array is NULL");
  if (const int err = listener.Check(function)) return err;
  return feeds->Enter(partitions, count, "Partition id is negative", function, offsets);
}

// The checks shared by the functions that take a consumer and a list of partitions.
int CheckConsumerAndPartitions(const ConsumerHandle& listener, streams_consumer_t consumer,
                               streams_topic_partition_t* partitions, uint32_t count,
                               const char* negativeId, const char* function, Partitions* feeds) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (count > 0 && partitions == nullptr) return Refuse("topic partition array is NULL");
  if (const int err = listener.Check(function)) return err;
  return feeds->Enter(partitions, count, negativeId, function);
}

int CheckConsumer(const ConsumerHandle& listener, streams_consumer_t consumer,
                  const char* function) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  return listener.Check(function);
}

// The checks of the functions that hand out a list and its length; the length starts at 0.
int CheckListOutputs(const ConsumerHandle& listener, streams_consumer_t consumer, const void* list,
                     uint32_t* count, const char* function) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (list == nullptr) return Refuse("NULL input variable");
  if (count == nullptr) return Refuse("NULL input variable");
  if (const int err = listener.Check(function)) return err;
  *count = 0;
  return 0;
}

// The checks of the functions that take a consumer and one partition.
int CheckOnePartition(const ConsumerHandle& listener, streams_consumer_t consumer,
                      streams_topic_partition_t partition, const int64_t* offset,
                      const char* function, PartitionHandle* feed) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (partition == nullptr) return Refuse("topic partition is NULL");
  if (offset == nullptr) return Refuse("offset is NULL");
  if (const int err = listener.Check(function)) return err;
  if (const int err = feed->Enter(partition, function)) return err;
  if (feed->get()->topicFeedID() < 0) return Refuse("Invalid topic partition Id");
  feed->get()->Normalize();
  return 0;
}

// Subscribes with a holder of the program's callbacks, which the consumer keeps only when it
// accepts the subscription.
template <typename Subscribe>
int SubscribeWithCallbacks(streams_rebalance_cb assignCb, streams_rebalance_cb revokeCb, void* ctx,
                           Subscribe subscribe) {
  return AsProcessUser([&] {
    auto* holder = new ListenerRebalanceCallbackC(assignCb, revokeCb, ctx);
    const int err = subscribe(holder);
    if (err != 0) {
      holder->CleanUp(nullptr);
      delete holder;
    }
    return err;
  });
}

// A copy of a list of the consumer's that a C program frees with free(): handles stay handles,
// names become malloc'ed strings.
char* MallocCopy(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// Moves names made with new[] into arrays made with malloc; frees the originals in every case.
// False when memory ran out, with nothing handed out.
bool MoveNames(char** names, uint32_t count, char*** out) {
  bool ok = true;
  char** copies = nullptr;
  if (count > 0) {
    copies = static_cast<char**>(std::calloc(count, sizeof(char*)));
    ok = copies != nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (ok) {
      copies[i] = MallocCopy(names[i]);
      ok = copies[i] != nullptr;
    }
    delete[] names[i];
  }
  delete[] names;
  if (!ok && copies != nullptr) {
    for (uint32_t i = 0; i < count; ++i) std::free(copies[i]);
    std::free(copies);
    copies = nullptr;
  }
  *out = copies;
  return ok;
}

}  // namespace

extern "C" {

int32_t streams_consumer_create(streams_config_t config, streams_consumer_t* consumer) {
  if (const int err = CreateRefused(__func__)) return err;
  if (consumer == nullptr) return Refuse("consumer is NULL");
  std::optional<HandleCall> held;
  const TovrinConfig* settings = nullptr;
  if (const int err = SettingsOf(config, __func__, &held, &settings)) return err;
  return AsProcessUser([&] {
    auto* listener = new ListenerImpl(settings, nullptr, nullptr);
    EnterHandle(ToHandle(listener), kConsumerKind);
    *consumer = ToHandle(listener);
    return 0;
  });
}

int32_t streams_consumer_destroy(streams_consumer_t consumer) {
  if (consumer == nullptr) return Refuse("consumer is NULL");
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  // The consumer refuses a close from its rebalance callbacks, and goes on. Past its check, this
  // call meets another close only when both came at once.
  if (!ListenerImpl::RebalanceCallbackScope::OnThisThread(listener.get()) &&
      listener->EndHandle(consumer, kConsumerKind) != 0) {
    return Refuse("streams_consumer_destroy: the consumer handle is being closed");
  }
  return AsProcessUser([&] { return listener->Close(nullptr); });
}

int32_t streams_consumer_assign_partitions(streams_consumer_t consumer,
                                           streams_topic_partition_t* partitions, uint32_t count) {
  const char* const function = __func__;
  const ConsumerHandle listener(consumer);
  Partitions feeds;
  return AsProcessUser([&] {
    if (const int err =
            CheckConsumerAndPartitions(listener, consumer, partitions, count,
                                       "Invalid topic partition id", function, &feeds)) {
      return err;
    }
    return listener->SubscribeFeeds(nullptr, feeds.data(), count);
  });
}

int32_t streams_consumer_subscribe_topics(streams_consumer_t consumer, const char** topics,
                                          uint32_t count, streams_rebalance_cb assign_cb,
                                          streams_rebalance_cb revoke_cb, void* cb_ctx) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (count > 0 && topics == nullptr) return Refuse("topic array is NULL");
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  // A missing name is the caller's slip, not a name that breaks the rules, and no topic is
  // subscribed to.
  for (uint32_t i = 0; i < count; ++i) {
    if (topics[i] == nullptr) return Refuse("topic name in the topic array is NULL");
  }
  return SubscribeWithCallbacks(assign_cb, revoke_cb, cb_ctx, [&](ListenerRebalanceCallback* cb) {
    return listener->SubscribeTopics(nullptr, topics, count, cb, /*fromRegexSubscription=*/false);
  });
}

int32_t streams_consumer_subscribe_regex(streams_consumer_t consumer, const char* topic_regex,
                                         streams_rebalance_cb assign_cb,
                                         streams_rebalance_cb revoke_cb, void* cb_ctx) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (topic_regex == nullptr) return Refuse("topic regex is NULL");
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  return SubscribeWithCallbacks(assign_cb, revoke_cb, cb_ctx, [&](ListenerRebalanceCallback* cb) {
    return listener->SubscribeRegex(nullptr, topic_regex, cb);
  });
}

int32_t streams_consumer_unsubscribe(streams_consumer_t consumer) {
  const ConsumerHandle listener(consumer);
  if (const int err = CheckConsumer(listener, consumer, __func__)) return err;
  return AsProcessUser([&] { return listener->Unsubscribe(nullptr); });
}

int32_t streams_consumer_get_assignment(streams_consumer_t consumer,
                                        streams_topic_partition_t** partitions, uint32_t* count) {
  const ConsumerHandle listener(consumer);
  if (const int err = CheckListOutputs(listener, consumer, partitions, count, __func__)) {
    return err;
  }
  *partitions = nullptr;
  AsProcessUser([&] {
    TovrinTopicFeed** feeds = nullptr;
    uint32_t nFeeds = 0;
    if (listener->GetAssignmentList(nullptr, &feeds, &nFeeds) != 0) return 0;
    // The handles are handed over as they are: streams_topic_partition_destroy frees them.
    auto* handles = static_cast<streams_topic_partition_t*>(
        std::malloc(std::max<size_t>(nFeeds, 1) * sizeof(streams_topic_partition_t)));
    if (handles == nullptr) {
      for (uint32_t i = 0; i < nFeeds; ++i) delete feeds[i];
      delete[] feeds;
      return ENOMEM;
    }
    for (uint32_t i = 0; i < nFeeds; ++i) {
      EnterHandle(ToHandle(feeds[i]), kTopicPartitionKind);
      handles[i] = ToHandle(feeds[i]);
    }
    delete[] feeds;
    *partitions = handles;
    *count = nFeeds;
    return 0;
  });
  return 0;
}

int32_t streams_consumer_get_subscription(streams_consumer_t consumer, char*** topics,
                                          uint32_t* count) {
  const ConsumerHandle listener(consumer);
  if (const int err = CheckListOutputs(listener, consumer, topics, count, __func__)) return err;
  *topics = nullptr;
  AsProcessUser([&] {
    char** names = nullptr;
    uint32_t nNames = 0;
    if (listener->GetSubscriptionList(nullptr, &names, nullptr, &nNames) != 0) return 0;
    char** copies = nullptr;
    if (!MoveNames(names, nNames, &copies)) return ENOMEM;
    *topics = copies;
    *count = nNames;
    return 0;
  });
  return 0;
}

int32_t streams_consumer_commit_sync(streams_consumer_t consumer,
                                     streams_topic_partition_t* partitions, int64_t* offsets,
                                     uint32_t count) {
  const char* const function = __func__;
  const ConsumerHandle listener(consumer);
  Partitions feeds;
  return AsProcessUser([&] {
    if (const int err =
            CommitCheck(listener, consumer, partitions, offsets, count, function, &feeds)) {
      return err;
    }
    return listener->CommitFeeds(nullptr, feeds.data(), offsets, count, /*sync=*/true, nullptr);
  });
}

int32_t streams_consumer_commit_async(streams_consumer_t consumer,
                                      streams_topic_partition_t* partitions, int64_t* offsets,
                                      uint32_t count, streams_commit_cb callback, void* cb_ctx) {
  const char* const function = __func__;
  const ConsumerHandle listener(consumer);
  Partitions feeds;
  return AsProcessUser([&] {
    const int checked =
        CommitCheck(listener, consumer, partitions, offsets, count, function, &feeds);
    if (callback == nullptr) return Refuse("consumer commit callback is NULL");
    if (checked != 0) return checked;
    auto* holder =
        new ListenerCommitCallbackC(callback, cb_ctx, feeds.release(), partitions, offsets, count);
    return listener->CommitFeeds(nullptr, holder->feeds(), offsets, count, /*sync=*/false, holder);
  });
}

int32_t streams_consumer_commit_all_sync(streams_consumer_t consumer) {
  const ConsumerHandle listener(consumer);
  if (const int err = CheckConsumer(listener, consumer, __func__)) return err;
  return AsProcessUser([&] { return listener->CommitAll(nullptr, /*sync=*/true, nullptr); });
}

int32_t streams_consumer_commit_all_async(streams_consumer_t consumer, streams_commit_cb callback,
                                          void* cb_ctx) {
  const ConsumerHandle listener(consumer);
  if (const int err = CheckConsumer(listener, consumer, __func__)) return err;
  return AsProcessUser([&] {
    ListenerCommitCallback* holder =
        callback != nullptr ? new ListenerCommitCallbackC(callback, cb_ctx) : nullptr;
    return listener->CommitAll(nullptr, /*sync=*/false, holder);
  });
}

int32_t streams_consumer_seek(streams_consumer_t consumer, streams_topic_partition_t partition,
                              int64_t offset) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (partition == nullptr) return Refuse("topic partition is NULL");
  if (offset < 0) return Refuse("offset is negative");
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  PartitionHandle held;
  if (const int err = held.Enter(partition, __func__)) return err;
  TovrinTopicFeed* feed = held.get();
  if (feed->topicFeedID() < 0) return Refuse("Partition id is negative");
  return AsProcessUser([&] {
    feed->Normalize();
    return listener->Seek(&feed, &offset, 1);
  });
}

namespace {

int SeekAll(streams_consumer_t consumer, streams_topic_partition_t* partitions, uint32_t count,
            int64_t offset, const char* function) {
  const ConsumerHandle listener(consumer);
  Partitions feeds;
  return AsProcessUser([&] {
    if (const int err =
            CheckConsumerAndPartitions(listener, consumer, partitions, count,
                                       "Invalid topic partition Id", function, &feeds)) {
      return err;
    }
    const std::vector<int64_t> offsets(count, offset);
    return listener->Seek(feeds.data(), offsets.data(), count);
  });
}

}  // namespace

int32_t streams_consumer_seek_to_beginning(streams_consumer_t consumer,
                                           streams_topic_partition_t* partitions, uint32_t count) {
  return SeekAll(consumer, partitions, count, 0, __func__);
}

int32_t streams_consumer_seek_to_end(streams_consumer_t consumer,
                                     streams_topic_partition_t* partitions, uint32_t count) {
  return SeekAll(consumer, partitions, count, std::numeric_limits<int64_t>::max(), __func__);
}

int32_t streams_consumer_committed(streams_consumer_t consumer, streams_topic_partition_t partition,
                                   int64_t* offset) {
  const ConsumerHandle listener(consumer);
  PartitionHandle feed;
  if (const int err = CheckOnePartition(listener, consumer, partition, offset, __func__, &feed)) {
    return err;
  }
  return AsProcessUser([&] { return listener->QueryCommitted(feed.get(), offset); });
}

int32_t streams_consumer_position(streams_consumer_t consumer, streams_topic_partition_t partition,
                                  int64_t* offset) {
  const ConsumerHandle listener(consumer);
  PartitionHandle feed;
  if (const int err = CheckOnePartition(listener, consumer, partition, offset, __func__, &feed)) {
    return err;
  }
  return AsProcessUser([&] { return listener->QueryPosition(feed.get(), offset); });
}

int32_t streams_consumer_poll(streams_consumer_t consumer, uint64_t timeout_ms,
                              streams_consumer_record_t** records, uint32_t* count) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  if (records == nullptr) return Refuse("Record array is NULL");
  if (count == nullptr) return Refuse("records_size is NULL");
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  *records = nullptr;
  *count = 0;
  // Longer than any wait can be: no limit but the one a signed time-out has.
  const auto timeout =
      static_cast<int64_t>(std::min<uint64_t>(timeout_ms, std::numeric_limits<int64_t>::max()));
  return AsProcessUser([&] {
    auto* resultSet = new ListenerResultSet(listener.get());
    const int err = listener->Poll(resultSet, timeout);
    ListenerResultSetFeed** feeds = nullptr;
    uint32_t nFeeds = 0;
    resultSet->EncodeCResultSet(&feeds, &nFeeds);
    if (nFeeds == 0) {
      delete resultSet;
    } else {
      for (uint32_t i = 0; i < nFeeds; ++i) {
        // Each record is the caller's until destroyed, and lends its partition for as long.
        EnterHandle(ToHandle(feeds[i]), kConsumerRecordKind);
        TovrinTopicFeed* const partition = feeds[i]->topicFeed();
        Lend(&partition, 1);
        // C programs have no accessor for a partition's report: it is traced.
        if (feeds[i]->error() == 0) continue;
        TRACE(StreamsListener, Err, "Poll reports error %d for Stream: [%s] Topic: [%s] feedid %d",
              feeds[i]->error(), partition->normalizedStreamName(), partition->topicName(),
              partition->topicFeedID());
      }
      // The record array lives in the result set. A record's handle is its address, that of its
      // only base, TovrinMagic.
      static_assert(sizeof(ListenerResultSetFeed*) == sizeof(streams_consumer_record_t));
      *records = reinterpret_cast<streams_consumer_record_t*>(feeds);
      *count = nFeeds;
    }
    return err;
  });
}

int32_t streams_consumer_get_num_partitions(streams_consumer_t consumer, const char* topic_name,
                                            uint32_t* num_partitions) {
  if (topic_name == nullptr) return Refuse("topic name is NULL");
  if (num_partitions == nullptr) return Refuse("num_partitions is NULL");
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  *num_partitions = 0;
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  return AsProcessUser([&] {
    const StringRef name(topic_name, std::strlen(topic_name));
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    // The count's -1 for a name that breaks the naming rules would reach the caller as EPERM.
    const int32_t partitions =
        CheckFullPathIsValid(name, &streamSz, &topicSz) == 0 ? listener->FeedCount(name) : -EINVAL;
    if (partitions >= 0) {
      *num_partitions = static_cast<uint32_t>(partitions);
      return 0;
    }
    TRACE(StreamsListener, Err, "fetching topic %s metadata failed (err %d)", topic_name,
          -partitions);
    return -partitions;
  });
}

int32_t streams_consumer_list_topics(streams_consumer_t consumer, const char* stream_name,
                                     char*** topic_names, int32_t** num_partitions,
                                     uint32_t* num_topics) {
  if (topic_names == nullptr) return Refuse("topic_names is NULL");
  if (num_partitions == nullptr) return Refuse("num_partitions is NULL");
  if (num_topics == nullptr) return Refuse("num_topics is NULL");
  if (consumer == nullptr) return Refuse("consumer handle is NULL");
  *num_topics = 0;
  const ConsumerHandle listener(consumer);
  if (const int err = listener.Check(__func__)) return err;
  *topic_names = nullptr;
  *num_partitions = nullptr;
  return AsProcessUser([&] {
    char** names = nullptr;
    int32_t* counts = nullptr;
    uint32_t nTopics = 0;
    const int err =
        listener->GetTopicsFromStream(nullptr, stream_name, &names, nullptr, &counts, &nTopics);
    if (err != 0) return err;
    auto* countCopies =
        static_cast<int32_t*>(std::malloc(std::max<size_t>(nTopics, 1) * sizeof(int32_t)));
    if (countCopies != nullptr && nTopics > 0) {
      std::memcpy(countCopies, counts, nTopics * sizeof(int32_t));
    }
    delete[] counts;
    char** nameCopies = nullptr;
    if (!MoveNames(names, nTopics, &nameCopies) || countCopies == nullptr) {
      for (uint32_t i = 0; nameCopies != nullptr && i < nTopics; ++i) std::free(nameCopies[i]);
      std::free(nameCopies);
      std::free(countCopies);
      return ENOMEM;
    }
    *topic_names = nameCopies;
    *num_partitions = countCopies;
    *num_topics = nTopics;
    return 0;
  });
}

}  // extern "C"

namespace {

// Pause and resume: the same checks, then `change` of the consumer for the partitions.
int32_t PauseOrResume(streams_consumer_t consumer, streams_topic_partition_t* partitions,
                      uint32_t count, const char* function,
                      int (ListenerImpl::*change)(TovrinTopicFeed**, uint32_t)) {
  const ConsumerHandle listener(consumer);
  Partitions feeds;
  return AsProcessUser([&] {
    if (const int err = CheckConsumerAndPartitions(listener, consumer, partitions, count,
                                                   "Partition id is negative", function, &feeds)) {
      return err;
    }
    return (listener.get()->*change)(feeds.data(), count);
  });
}

}  // namespace

extern "C" {

int32_t streams_consumer_pause(streams_consumer_t consumer, streams_topic_partition_t* partitions,
                               uint32_t count) {
  return PauseOrResume(consumer, partitions, count, __func__, &ListenerImpl::Pause);
}

int32_t streams_consumer_resume(streams_consumer_t consumer, streams_topic_partition_t* partitions,
                                uint32_t count) {
  return PauseOrResume(consumer, partitions, count, __func__, &ListenerImpl::Resume);
}

int32_t streams_consumer_wakeup(streams_consumer_t consumer) {
  const ConsumerHandle listener(consumer);
  if (const int err = CheckConsumer(listener, consumer, __func__)) return err;
  listener->Wakeup();
  return 0;
}

}  // extern "C"
}  // namespace vesk::fs::streams_api
