#include "api/hbase/handle.h"

#include "base/mutex.h"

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

}  // namespace vesk::db
