// Placeholders for the flushes, so that the layer links while they are written elsewhere. The file
// goes when they arrive.
#include <cerrno>

#include "base/check.h"
#include "client/tulm_client.h"
#include "table/put_buffer.h"
#include "table/put_buffer_controller.h"

namespace vesk::fs {

// A string literal is never null, so the condition is false on every call and the return only
// satisfies the signature.
int DbClntPutBuffer::EnqueueFlush(TulmClient*, bool*, bool) {
  VESK_CHECK(!"flush");
  return 0;
}
int DbClntPutBuffer::FlushWrite(JNIEnv**) { return ENOSYS; }
void DbClntPutBuffer::Free(JNIEnv*) { InternalFree(); }
void DbClntPutBuffer::InternalFree() {}
int DbClntPutBuffer::FlushPut(TulmClient*, bool, JNIEnv*) { return ENOSYS; }
int DbClntPutBuffer::PreparePutRequest(PutRequest*, JNIEnv*, bool) { return ENOSYS; }
void DbClntPutBuffer::AdjustCompressedIov(int) {}
void* DbClntPutBuffer::PeriodicFlusher(void*) { return nullptr; }
uint32_t ComputeCRC(int, size_t, int, size_t, const iovec*, int) { return 0; }

// SearchPutBuffer and CheckMemoryLimits ignore this result. The first gives up the buffer either
// way, the second asks isFlushed(). As nothing is marked flushed here, CheckMemoryLimits sets
// aside one buffer after another until GetLargestPutBuffer has no more, then puts them back in
// their buckets.
int Inode::FlushPutBuffer(TulmClient&, DbClntPutBuffer*, bool*, bool, bool) { return ENOSYS; }
int Inode::FlushPutBufferWithLocks(TulmClient&, DbClntPutBuffer*, bool*, bool) { return ENOSYS; }
int Inode::FlushSpecificPutBuffers(TulmClient&, std::vector<DbClntPutBuffer*>*,
                                   DbClntPutBufferWaiter*, bool) {
  return ENOSYS;
}
int Inode::FlushPutBuffers(TulmClient&) { return 0; }
int Inode::FlushPutBuffersKeepingError(TulmClient&) { return 0; }
int Inode::FlushPutBuffers(TulmClient&, uint64_t) { return 0; }
int Inode::FlushRange(TulmClient&, StringRef) { return 0; }
void Inode::MarkPutBufferClean(DbClntPutBuffer*) {}

int KeyRange::flushPutBuffers(Inode*, TulmClient*) { return ENOSYS; }
int PutBufferMap::FlushPutBuffers(TulmClient*) { return ENOSYS; }
void PutBufferMap::FlushPutBuffers(TulmClient*, StringRef) {}
void PutBufferMap::FlushRangeBuffers(Inode*, TulmClient*, StringRef, StringRef) {}

TovrinPutBufferController::TovrinPutBufferController(ControllerKey* key) : key_(key) {}
TovrinPutBufferController::~TovrinPutBufferController() = default;
void TovrinPutBufferController::RegisterWithController(DbClntPutBuffer*) {}
// No buffer is held back here, whatever the order in which buffers joined the controller.
bool TovrinPutBufferController::GetFlushPermission(DbClntPutBuffer*) { return true; }
bool TovrinPutBufferController::GetFlushPermissionBlock(DbClntPutBuffer*) { return true; }
void TovrinPutBufferController::ReturnFlushPermission(DbClntPutBuffer*) {}
void TovrinPutBufferController::UnregisterWithController(DbClntPutBuffer*) {}
// The controller must come from new, as in RegisterWithFeedController, and may not be touched
// after this call.
bool TovrinPutBufferController::PossiblyDelete() {
  delete this;
  return true;
}
// With 0, CreatePutBuffer gives a buffer its tablet's whole key range, and EnterNewPutBuffer
// passes over RegisterWithFeedController, so no controller is created or joined there.
size_t GetTovrinTopicFeedSize(const StringRef*) { return 0; }
void GetTovrinStartAndEndKeyForPutBuffer(StringRef, StringRef, StringRef, std::string*,
                                         std::string*) {}
bool IsTovrinMetadataTablet(StringRef) { return false; }

PutBufferClient::~PutBufferClient() = default;
void TulmClient::StartPeriodicFlusher() {}

}  // namespace vesk::fs
