/*
 * Turns raw C handles into checked objects, and a failed check into a trace line and an error
 * code. A call enters the registry through a HandleCall, and the pointer is cast to its object
 * once that entry succeeds. Closing ends the handle in the registry and leaves the delete to the
 * caller, which for a partition also depends on the producer records still pointing at it.
 */
#include "api/streams/handles.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "stream/listener.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"

namespace vesk::fs::streams_api {

// Kinds are matched by address, so a copy of a HandleKind would find no words and get nullptr.
// Both topic partition kinds answer alike, and only the producer's words depend on `function`.
const char* RefusalWords(const HandleKind& kind, const char* function, RefusalReason why) {
  if (why == RefusalReason::kNull) return nullptr;
  if (&kind == &kProducerKind) {
    return std::string_view(function) == "streams_producer_send" ? "Invalid streams_producer_t send"
                                                                 : "Invalid streams_producer_t";
  }
  static constexpr std::pair<const HandleKind*, const char*> kInvalid[] = {
      {&kConfigKind, "Invalid streams_config_t"},
      {&kTopicPartitionKind, "Invalid streams_topic_partition_t"},
      {&kLentTopicPartitionKind, "Invalid streams_topic_partition_t"},
      {&kProducerRecordKind, "Invalid streams_producer_record_t"},
      {&kConsumerKind, "Invalid streams_consumer_t"},
      {&kConsumerRecordKind, "Invalid streams_consumer_record_t"},
  };
  for (const auto& [invalidKind, words] : kInvalid) {
    if (invalidKind == &kind) return words;
  }
  return nullptr;
}

int Refuse(const char* text) {
  TellStreamsRefusal("%s", text);
  return EINVAL;
}

int Refuse(const HandleCall& call, const char* function) {
  GuardedCode([&] {
    TellStreamsRefusal("%s", call.Refusal(function).c_str());
    return 0;
  });
  return call.error();
}

void TellAtOnce() {
  // The caller may have given standard error a buffer; one that ends at once on the code, by
  // abort() or _exit(), would lose the line that says why.
  std::fflush(stderr);
}

int PartitionHandle::Enter(void* handle, const char* function) {
  call_.emplace(handle, kTopicPartitionKind);
  if (!*call_ && call_->otherKind() == kLentTopicPartitionKind.name) {
    call_.reset();
    call_.emplace(handle, kLentTopicPartitionKind);
    lent_ = true;
  }
  if (!*call_) return Refuse(*call_, function);
  feed_ = static_cast<TovrinTopicFeed*>(static_cast<TovrinMagic*>(handle));
  return 0;
}

ConsumerHandle::ConsumerHandle(void* handle) {
  call_.emplace(handle, kConsumerKind);
  if (!*call_) return;
  listener_ = static_cast<ListenerImpl*>(static_cast<TovrinMagic*>(handle));
  listener_->EnterCall();
}

ConsumerHandle::~ConsumerHandle() {
  // Members are destroyed only after this body, so without the reset LeaveCall would run while the
  // registry entry was still held.
  call_.reset();
  if (listener_ != nullptr) listener_->LeaveCall();
}

namespace {

// The line and code of a close that `err` refused.
int RefuseClose(int err, void* handle, const HandleKind& kind, const char* function) {
  if (err == EDEADLK) {
    TellStreamsRefusal("%s: called inside a call on the same %s handle, which it would wait for",
                       function, kind.name);
    return err;
  }
  // A fresh entry tells the cases apart: if it succeeds, the handle is still known and another
  // close has it; if it fails, it carries the reason to write.
  const HandleCall refused(handle, kind);
  if (refused) return Refuse((std::string(function) + ": the handle is being closed").c_str());
  return Refuse(refused, function);
}

}  // namespace

int CloseHandleOf(void* handle, const HandleKind& kind, const char* function) {
  const int err = CloseHandle(handle, kind);
  return err == 0 ? 0 : RefuseClose(err, handle, kind, function);
}

int CloseHandleOf(HandleCall& call, void* handle, const HandleKind& kind, const char* function,
                  const std::function<int()>& mayClose) {
  int refusedBy = 0;  // What `mayClose` answered, with its own line written.
  // Keeps the answer of `mayClose`, so that its refusal does not get a second line from
  // RefuseClose. An empty one stays null, since calling an empty std::function throws.
  const std::function<int()> asked =
      mayClose ? std::function<int()>([&] { return refusedBy = mayClose(); }) : nullptr;
  const int err = CloseHandle(call, asked);
  return err == 0 || refusedBy != 0 ? err : RefuseClose(err, handle, kind, function);
}

// A record's hold and the partition's destroy are counted in one word, so that exactly one of the
// record's destroy and the partition's deletes a partition destroyed before its records.
constexpr uint64_t kOneRecord = 2;
// Bit 0 marks the destroy and records count in twos above it: two records and a destroy make 2 + 2
// + 1 = 5, and the two releases then see 5 and 3, of which only 3 means delete.
constexpr uint64_t kPartitionDestroyed = 1;

void HoldForRecord(const TovrinTopicFeed* feed) {
  feed->recordHolds().fetch_add(kOneRecord, std::memory_order_relaxed);
}

bool ReleaseForRecord(const TovrinTopicFeed* feed) {
  return feed->recordHolds().fetch_sub(kOneRecord, std::memory_order_acq_rel) ==
         kOneRecord + kPartitionDestroyed;
}

bool DestroyedUnlessRecordsHold(const TovrinTopicFeed* feed) {
  // fetch_or returns the old word: 0 lets the destroy delete at once, while one record gives 2,
  // leaves 3 and passes the delete to that record's release.
  return feed->recordHolds().fetch_or(kPartitionDestroyed, std::memory_order_acq_rel) == 0;
}

void DeleteTopicPartition(TovrinTopicFeed* feed) {
  GuardedCode([&] {
    feed->ReleaseCachedSendBuffer(nullptr);
    delete feed;
    return 0;
  });
}

void Lend(TovrinTopicFeed* const* feeds, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    EnterHandle(static_cast<TovrinMagic*>(feeds[i]), kLentTopicPartitionKind);
  }
}

void GiveBack(TovrinTopicFeed* const* feeds, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    (void)CloseHandle(static_cast<TovrinMagic*>(feeds[i]), kLentTopicPartitionKind);
  }
}

int SettingsOf(void* config, const char* function, std::optional<HandleCall>* call,
               const TovrinConfig** settings) {
  *settings = nullptr;
  if (config == nullptr) return 0;
  // The entry is built in the caller's optional so that it outlasts this function; as a local it
  // would end on return, before the client has copied the settings.
  call->emplace(config, kConfigKind);
  if (!**call) return Refuse(**call, function);
  *settings = static_cast<TovrinConfig*>(static_cast<TovrinMagic*>(config));
  return 0;
}

}  // namespace vesk::fs::streams_api
