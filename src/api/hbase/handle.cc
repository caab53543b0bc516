#include "api/hbase/handle.h"

#include <cerrno>
#include <utility>

#include "base/mutex.h"
#include "trace/tracer.h"

namespace vesk::db {
namespace {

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
