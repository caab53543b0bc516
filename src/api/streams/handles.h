// What the streams C functions share: every handle passes the registry of handles before the
// object behind it is touched, and each refusal is one line of the trace (TellStreamsRefusal), at
// the level that fs.vesk.trace sets, and EINVAL (ECHILD in the child of a fork()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "api/boundary.h"
#include "base/handle_registry.h"
#include "client/identity.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {
class ListenerImpl;
class TovrinConfig;
class TovrinTopicFeed;
}  // namespace vesk::fs

namespace vesk::fs::streams_api {

// A refusal of a handle that is not null starts with the interface's own words, such as
// "Invalid streams_consumer_t"; the functions say themselves that a handle is null.
const char* RefusalWords(const HandleKind& kind, const char* function, RefusalReason why);

// The kinds of the handles that the C functions hand out.
inline constexpr HandleKind kConfigKind{"config", RefusalWords};
inline constexpr HandleKind kTopicPartitionKind{"topic partition", RefusalWords,
                                                /*manyThreads=*/true};
// A partition handle of the consumer's own, lent to a callback for its call or to a polled record
// for its life: usable wherever a topic partition is, and never the caller's to destroy.
inline constexpr HandleKind kLentTopicPartitionKind{"consumer's topic partition", RefusalWords,
                                                    /*manyThreads=*/true};
inline constexpr HandleKind kProducerKind{"producer", RefusalWords, /*manyThreads=*/true};
inline constexpr HandleKind kProducerRecordKind{"producer record", RefusalWords};
inline constexpr HandleKind kConsumerKind{"consumer", RefusalWords, /*manyThreads=*/true};
inline constexpr HandleKind kConsumerRecordKind{"consumer record", RefusalWords};

// Tells `text` at once; returns EINVAL.
int Refuse(const char* text);
// Writes the line that says why `call` cannot go on, naming the entry point `function`, and
// returns its code.
int Refuse(const HandleCall& call, const char* function);
// Writes out what waits in the buffer of standard error: the lines that say why a call failed.
void TellAtOnce();

// A C handle is the address of the object's TovrinMagic base.
inline void* ToHandle(TovrinMagic* object) { return object; }

// One call on a handle of `kind`: the object behind it, for as long as the call lasts, once
// Check has let it through.
template <typename Object>
class Handle {
 public:
  Handle(void* handle, const HandleKind& kind) : handle_(handle), call_(handle, kind) {}

  // 0, or the refusal's code with its line written.
  int Check(const char* function) const { return call_ ? 0 : Refuse(call_, function); }

  Object* get() const { return static_cast<Object*>(static_cast<TovrinMagic*>(handle_)); }
  Object* operator->() const { return get(); }
  // For a close by this call (CloseHandleOf).
  HandleCall& call() { return call_; }

 private:
  void* const handle_;
  HandleCall call_;
};

// One call on a topic partition handle, the caller's own or one the consumer lent.
class PartitionHandle {
 public:
  PartitionHandle() = default;
  PartitionHandle(const PartitionHandle&) = delete;
  PartitionHandle& operator=(const PartitionHandle&) = delete;

  // 0, or the refusal's code with its line written.
  int Enter(void* handle, const char* function);
  TovrinTopicFeed* get() const { return feed_; }
  // Whether it is one of a consumer's own partitions, lent to a callback or a record.
  bool lent() const { return lent_; }

 private:
  TovrinTopicFeed* feed_ = nullptr;
  bool lent_ = false;
  std::optional<HandleCall> call_;
};

// One call on a consumer. The consumer counts it too, and only after the registry has let it go,
// so that the consumer, which waits for its calls before it is deleted, is never freed while the
// registry still knows its address.
class ConsumerHandle {
 public:
  explicit ConsumerHandle(void* handle);
  ~ConsumerHandle();
  ConsumerHandle(const ConsumerHandle&) = delete;
  ConsumerHandle& operator=(const ConsumerHandle&) = delete;

  int Check(const char* function) const { return *call_ ? 0 : Refuse(*call_, function); }
  ListenerImpl* get() const { return listener_; }
  ListenerImpl* operator->() const { return listener_; }

 private:
  ListenerImpl* listener_ = nullptr;
  std::optional<HandleCall> call_;
};

// Ends `handle` in the registry once the calls in it have left; 0, or the refusal's code with its
// line written. The caller then destroys the object.
int CloseHandleOf(void* handle, const HandleKind& kind, const char* function);
// As above, by `call`, which has checked the handle's object (CloseHandle). `mayClose`, run once no
// other call is in the handle, may refuse the close with its own line and code.
int CloseHandleOf(HandleCall& call, void* handle, const HandleKind& kind, const char* function,
                  const std::function<int()>& mayClose = nullptr);

// A producer record points at the topic partition that it was made with until it is destroyed, so
// a partition destroyed before its records is deleted with the last of them. The registry forgets
// the partition's handle at its destroy all the same, so no new partition takes its address while a
// record still points at it.
void HoldForRecord(const TovrinTopicFeed* feed);
// Whether the caller, a record's destroy, is to delete `feed` now: a destroyed partition's last
// record.
[[nodiscard]] bool ReleaseForRecord(const TovrinTopicFeed* feed);
// Whether the caller, the partition's destroy, may delete `feed` now; else its last record does.
[[nodiscard]] bool DestroyedUnlessRecordsHold(const TovrinTopicFeed* feed);
void DeleteTopicPartition(TovrinTopicFeed* feed);

// Lends the consumer's partition handles to a callback or a record: entered, and let go again.
void Lend(TovrinTopicFeed* const* feeds, uint32_t count);
void GiveBack(TovrinTopicFeed* const* feeds, uint32_t count);

// Runs the work of a producer or consumer call, `body()` returning 0 or an error code, as the
// process user, whose these handles are. An identity that another front left on the thread, such
// as a FUSE requester's, is not theirs; the thread has it back when the call returns.
template <typename Body>
int AsProcessUser(Body body) {
  const ScopedIdentity processUser(std::nullopt);
  return GuardedCode(body);
}

// Reads the settings handle that a client is created with into `settings`, which stays null for a
// null handle (the defaults). Returns 0, or EINVAL (refused) for a handle of another kind. The
// caller keeps the settings; the client copies what it needs of them, while `call` holds them.
int SettingsOf(void* config, const char* function, std::optional<HandleCall>* call,
               const TovrinConfig** settings);

}  // namespace vesk::fs::streams_api
