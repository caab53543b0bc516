#include "base/handle_registry.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/forked_child.h"
#include "base/mutex.h"
#include "base/no_destructor.h"

namespace vesk::fs {
namespace {

thread_local HandleCall* innermostCall = nullptr;

}  // namespace

// Handles spread over shards by address, so that calls on different handles seldom meet at a lock.
class HandleRegistry {
 public:
  struct Entry {
    const HandleKind* kind;
    uint32_t opens = 1;  // Each open of a shared object hands the same address out once more.
    uint32_t calls = 0;  // Of all threads.
    bool closing = false;
    std::function<void()> finish;  // For a close left to the last call to leave.
  };

  struct Shard {
    Mutex mutex;
    CondVar callsLeft;  // Signalled when the last call leaves a handle being closed.
    std::unordered_map<const void*, Entry> entries GUARDED_BY(mutex);
  };

  static Shard& ShardOf(const void* handle) {
    static NoDestructor<Shard> shards[kShards];
    const auto bits = reinterpret_cast<uintptr_t>(handle) >> 4;
    return *shards[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kShardBits)];
  }

  // Counts `call` in, or says why not.
  static void Enter(HandleCall& call, const HandleKind& kind) {
    Shard& shard = ShardOf(call.handle_);
    MutexLock lock(shard.mutex);
    const auto found = shard.entries.find(call.handle_);
    if (found == shard.entries.end()) return Refuse(call, HandleCall::kUnknown);
    Entry& entry = found->second;
    if (entry.kind != &kind) {
      call.other_ = entry.kind;
      return Refuse(call, HandleCall::kOtherKind);
    }
    // A call nested in one that is in the handle already goes on, so that a callback's own call
    // on a handle that its caller is closing still ends the work it was called for.
    if (entry.closing && !HandleCall::OnThisThread(call.handle_)) {
      return Refuse(call, HandleCall::kClosing);
    }
    ++entry.calls;
  }

  static void Leave(const HandleCall& call) {
    std::function<void()> finish;
    {
      Shard& shard = ShardOf(call.handle_);
      MutexLock lock(shard.mutex);
      const auto found = shard.entries.find(call.handle_);
      if (found == shard.entries.end()) return;  // Entered again over the top: see EnterHandle.
      Entry& entry = found->second;
      if (--entry.calls != 0 || !entry.closing) return;
      if (!entry.finish) {
        shard.callsLeft.SignalAll();
        return;
      }
      finish = std::move(entry.finish);
      Forget(shard, found);
    }
    if (finish) finish();
  }

  // With `finish`, from inside a call on the handle, leaves `finish` to the last call and sets
  // `*deferred`.
  static int Close(const void* handle, const HandleKind& kind, const std::function<int()>* mayClose,
                   std::function<void()>* finish, bool* deferred) {
    HandleCall probe(handle, kind);  // Refuses what no call could use, and counts this one in.
    if (!probe) return probe.error();
    const bool fromInside = HandleCall::OnThisThread(handle, &probe);
    if (fromInside && finish == nullptr) return EDEADLK;

    Shard& shard = ShardOf(handle);
    MutexLock lock(shard.mutex);
    Entry& entry = shard.entries.at(handle);
    --entry.calls;  // The probe is no call that a close waits for.
    probe.why_ = HandleCall::kForgotten;
    if (entry.closing) return EINVAL;  // Another close came first.
    if (fromInside && entry.opens == 1) {
      entry.closing = true;
      entry.finish = std::move(*finish);
      *deferred = true;
      return 0;
    }
    // An open made while this close waits (EnterHandle) keeps the object, and this close is then
    // one of several.
    for (;;) {
      if (entry.opens > 1) {
        --entry.opens;  // The object stays for its other opens, and the calls in it go on.
        return 0;
      }
      entry.closing = true;
      if (entry.calls == 0) break;
      shard.callsLeft.Wait(shard.mutex);
    }
    if (mayClose != nullptr && *mayClose) {
      int err = 0;
      {
        MutexUnlock unlock(shard.mutex);
        err = (*mayClose)();
      }
      if (err != 0) {
        entry.closing = false;
        return err;
      }
    }
    Forget(shard, shard.entries.find(handle));
    return 0;
  }

  // The close of the last open: the entry goes, unless an open came since.
  static void Forget(Shard& shard, std::unordered_map<const void*, Entry>::iterator found)
      REQUIRES(shard.mutex) {
    Entry& entry = found->second;
    if (entry.opens > 1) {
      --entry.opens;
      entry.closing = false;
    } else {
      shard.entries.erase(found);
    }
  }

 private:
  static constexpr int kShardBits = 6;
  static constexpr int kShards = 1 << kShardBits;

  static void Refuse(HandleCall& call, decltype(HandleCall::why_) why) {
    call.why_ = why;
    call.error_ = EINVAL;
  }
};

void EnterHandle(const void* handle, const HandleKind& kind) {
  HandleRegistry::Shard& shard = HandleRegistry::ShardOf(handle);
  MutexLock lock(shard.mutex);
  const auto [found, entered] = shard.entries.try_emplace(handle, HandleRegistry::Entry{&kind});
  if (entered) return;
  HandleRegistry::Entry& entry = found->second;
  if (entry.kind == &kind) {
    // The same object opened again, even while its last close waits for the calls in it: that
    // close then leaves it to this open (HandleRegistry::Close).
    ++entry.opens;
    if (entry.closing && !entry.finish) {
      entry.closing = false;
      shard.callsLeft.SignalAll();
    }
  } else {
    // An object that went without its close, whose address a new one has now.
    entry = HandleRegistry::Entry{&kind};
  }
}

HandleCall::HandleCall(const void* handle, const HandleKind& kind)
    : handle_(handle), kind_(&kind), outer_(innermostCall) {
  if (InForkedChild()) {
    why_ = kForkedChild;
    error_ = ECHILD;
  } else if (handle == nullptr) {
    why_ = kNull;
    error_ = EINVAL;
  } else {
    HandleRegistry::Enter(*this, kind);
  }
  if (error_ == 0) innermostCall = this;
}

HandleCall::~HandleCall() {
  if (error_ != 0) return;
  innermostCall = outer_;
  if (why_ != kForgotten) HandleRegistry::Leave(*this);
}

std::string HandleCall::Refusal(const char* call) const {
  const std::string handle = std::string(call) + ": the " + kind_->name + " handle ";
  std::string reason;
  RefusalReason why = RefusalReason::kNull;
  switch (why_) {
    case kNone:
    case kForgotten:
      return "";
    case kNull:
      reason = handle + "is null";
      break;
    case kUnknown:
      why = RefusalReason::kUnknown;
      reason = handle + "is not a live handle: it was never handed out, or it was destroyed";
      break;
    case kOtherKind:
      why = RefusalReason::kOtherKind;
      reason = handle + "is a " + other_->name + ", not a " + kind_->name;
      break;
    case kClosing:
      why = RefusalReason::kClosing;
      reason = handle + "is being closed";
      break;
    case kForkedChild:
      why = RefusalReason::kForkedChild;
      reason = handle + "belongs to the parent of this child of fork(), whose threads serve it";
      break;
  }
  const char* const words = kind_->words == nullptr ? nullptr : kind_->words(*kind_, call, why);
  return words == nullptr ? reason : std::string(words) + " (" + reason + ")";
}

const char* HandleCall::otherKind() const { return other_ == nullptr ? "" : other_->name; }

bool HandleCall::OnThisThread(const void* handle) { return OnThisThread(handle, nullptr); }

bool HandleCall::OnThisThread(const void* handle, const HandleCall* besides) {
  for (const HandleCall* call = innermostCall; call != nullptr; call = call->outer_) {
    if (call != besides && call->handle_ == handle) return true;
  }
  return false;
}

int CreateRefused(const char* call) { return RefusedInForkedChild(call) ? ECHILD : 0; }

int CloseHandle(const void* handle, const HandleKind& kind, const std::function<int()>& mayClose) {
  return HandleRegistry::Close(handle, kind, &mayClose, nullptr, nullptr);
}

int CloseHandleWhenFree(const void* handle, const HandleKind& kind, std::function<void()> finish) {
  bool deferred = false;
  const int err = HandleRegistry::Close(handle, kind, nullptr, &finish, &deferred);
  if (err == 0 && !deferred) finish();
  return err;
}

}  // namespace vesk::fs
