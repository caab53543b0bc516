/*
 * Shared plumbing behind the handles given to C callers: it numbers mutations, words and traces
 * refusals, and wraps the registry's close calls so that their errors are logged. Both close
 * wrappers pass the registry's result through one tracing helper and return it unchanged. Refusal
 * wording is looked up by the address of the handle kind, so the kind constants must be passed by
 * reference and not copied. The sequence counter is the state shared between threads here, and it
 * has a mutex of its own.
 */
#include "api/hbase/handle.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "trace/tracer.h"

namespace vesk::db {
namespace {

// Allocated once and never deleted, so a thread that still draws a number while static objects are
// destroyed at exit finds a live mutex.
fs::Mutex& seqNumberMutex() {
  static fs::Mutex* mutex = new fs::Mutex;
  return *mutex;
}

uint64_t globalSequenceNumber GUARDED_BY(seqNumberMutex()) = 0;

}  // namespace

VeskDBHandle::~VeskDBHandle() {
  handleType = INVAL_HANDLE;
  vkdbClient = nullptr;
  sequenceNumber = UINT64_MAX;
}

// Returns null when there are no special words for this case. `call` must not be null, since a
// string_view is built from it.
const char* RefusalWords(const fs::HandleKind& kind, const char* call, fs::RefusalReason why) {
  const std::string_view name(call);
  // A destroy after a destroy, whose disconnect may not have run yet.
  if (&kind == &kAdminHandle && name == "hb_admin_destroy" &&
      (why == fs::RefusalReason::kClosing || why == fs::RefusalReason::kUnknown)) {
    return "An asynchronous disconnect operation is already in progress. The results of this "
           "destroy operation will be non-deterministic";
  }
  if (why != fs::RefusalReason::kNull) return nullptr;
  // A mutation is named by the calls of its own kind as that kind.
  static constexpr std::pair<std::string_view, const char*> kMutations[] = {
      {"hb_put_", "put handle is NULL"},
      {"hb_append_", "append handle is NULL"},
      {"hb_increment_", "increment handle is NULL"},
      {"hb_delete_", "delete handle is NULL"},
  };
  // The registry has one kind for all mutations, so the call's prefix picks the words: a name
  // starting with "hb_put_" gives "put handle is NULL", while "hb_mutation_send" matches no prefix
  // and gets the general text.
  if (&kind == &kMutationHandle) {
    for (const auto& [prefix, words] : kMutations) {
      if (name.starts_with(prefix)) return words;
    }
    return "mutation handle is NULL";
  }
  static constexpr std::pair<const fs::HandleKind*, const char*> kNullHandles[] = {
      {&kConnectionHandle, "connection handle is NULL"},
      {&kClientHandle, "client handle is NULL"},
      {&kAdminHandle, "admin handle is NULL"},
      {&kColumnDescriptorHandle, "column descriptor handle is NULL"},
      {&kResultHandle, "result handle is NULL"},
      {&kGetHandle, "get handle is NULL"},
      {&kScannerHandle, "scanner handle is NULL"},
  };
  for (const auto& [nullKind, words] : kNullHandles) {
    if (nullKind == &kind) return words;
  }
  return nullptr;
}

// Returns the value before the increment, so the first number drawn is 0.
uint64_t getNextSequenceNumber() {
  fs::MutexLock lock(seqNumberMutex());
  return globalSequenceNumber++;
}

void TraceRefusal(const char* call, const fs::HandleCall& refused) {
  if (fs::RefusedInForkedChild(call)) return;
  TRACE_TEXT(LibHdfsApi, Err, refused.Refusal(call));
}

namespace {

// Traces a close refused with an error of the registry's.
int TracedClose(const char* call, void* handle, const fs::HandleKind& kind, int err) {
  if (err == EDEADLK) {
    TRACE(LibHdfsApi, Err, "%s: the %s handle is destroyed from inside a call on it", call,
          kind.name);
  } else if (err == EINVAL || err == ECHILD) {
    // The close call yields just an error code; a HandleCall on the same address is made here to
    // obtain the refusal's text.
    TraceRefusal(call, fs::HandleCall(handle, kind));
  }
  return err;
}

}  // namespace

int CloseHandleOf(const char* call, void* handle, const fs::HandleKind& kind,
                  const std::function<int()>& mayClose) {
  return TracedClose(call, handle, kind, fs::CloseHandle(handle, kind, mayClose));
}

int CloseHandleWhenFreeOf(const char* call, void* handle, const fs::HandleKind& kind,
                          std::function<void()> finish) {
  return TracedClose(call, handle, kind, fs::CloseHandleWhenFree(handle, kind, std::move(finish)));
}

void flushThreadTraceOutput() {
  if (fs::GTrace* gt = fs::GT.load(); gt != nullptr) {
    if (fs::GTraceSingleThread* buffer = gt->GetMyGT()) buffer->FlushOutput();
  }
}

}  // namespace vesk::db
