#include "api/hbase/handle.h"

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
  // A stale pointer used after its destroy then finds no valid kind.
  handleType = INVAL_HANDLE;
  vkdbClient = nullptr;
  sequenceNumber = UINT64_MAX;
}

uint64_t getNextSequenceNumber() {
  fs::MutexLock lock(seqNumberMutex());
  return globalSequenceNumber++;
}

void flushThreadTraceOutput() {
  if (fs::GTrace* gt = fs::GT.load(); gt != nullptr) {
    if (fs::GTraceSingleThread* buffer = gt->GetMyGT()) buffer->FlushOutput();
  }
}

}  // namespace vesk::db
