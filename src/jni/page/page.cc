// The natives of Page. A page's memory is Java's from allocateByteBuf until releaseMemory.
//
// Java says at the release where the memory came from, and may be wrong: a buffer it made itself, a
// page it has released already, or one it names for another source. Each page that Java holds is
// therefore a handle, whose kind is where its memory came from, and memory goes back only where it
// came from and only once. Anything else is refused and left alone.

#include <jni.h>

#include <cerrno>
#include <new>

#include "base/handle_registry.h"
#include "client/shmem.h"
#include "data/page_pool.h"
#include "jni/common/page_fields.h"
#include "jni/support/guarded.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constexpr HandleKind kHeapPage{"page of the heap"};
constexpr HandleKind kPoolPage{"page of the shared pool"};
constexpr HandleKind kReadAheadPage{"page of read-ahead's share of the shared pool"};

const HandleKind& SourceOf(bool inShm, bool forReadAhead) {
  if (!inShm) return kHeapPage;
  return forReadAhead ? kReadAheadPage : kPoolPage;
}

uint8_t* TakePoolPage(bool forReadAhead) {
  return forReadAhead ? shmem().AllocRAPage() : shmem().AllocPage();
}

void GiveBack(uint8_t* memory, bool inShm, bool forReadAhead) {
  if (!inShm) {
    FreeOnePage(memory);
  } else if (forReadAhead) {
    shmem().FreeRAPage(memory);
  } else {
    shmem().FreePage(memory);
  }
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_vesk_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject page,
                                                                     jint size, jboolean inShm,
                                                                     jboolean allocateForRA) {
  return Guarded(env, [&] {
    const PageFieldsInfo& ids = GetPageFieldIDs(env, page);
    if (ids.FID_bbuf.Get(env, page)) return false;
    if (static_cast<uint32_t>(size) > BlockSize) {
      ThrowInJava(env, "java/lang/IllegalArgumentException", "A page holds 0 to 8192 bytes");
      return false;
    }

    uint8_t* memory = inShm ? TakePoolPage(allocateForRA) : nullptr;
    const bool fromPool = memory != nullptr;
    if (!fromPool) memory = AllocOnePage();
    if (memory == nullptr) throw std::bad_alloc();

    const LocalRef bbuf(env, env->NewDirectByteBuffer(memory, size));
    if (!bbuf) {
      GiveBack(memory, fromPool, allocateForRA);
      return false;
    }
    EnterHandle(memory, SourceOf(fromPool, allocateForRA));
    ids.FID_bbuf.Set(env, page, bbuf.get());
    return fromPool;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_Page_releaseMemory(JNIEnv* env, jobject, jobject bbuf,
                                                               jboolean inShm,
                                                               jboolean allocatedForRA) {
  return Guarded(env, [&] {
    void* const memory = bbuf != nullptr ? env->GetDirectBufferAddress(bbuf) : nullptr;
    if (memory == nullptr) return 0;
    const HandleKind& source = SourceOf(inShm, allocatedForRA);
    if (const int err = CloseHandle(memory, source)) {
      TRACE(JniCommon, Err, "releaseMemory: the buffer at %p is no %s that a page holds", memory,
            source.name);
      return err;
    }
    GiveBack(static_cast<uint8_t*>(memory), inShm, allocatedForRA);
    return 0;
  });
}

// Reads expand compressed blocks themselves, so no page is ever left for this.
JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_Page_decompress(JNIEnv*, jobject) { return -ENOSYS; }

}  // extern "C"
}  // namespace vesk::fs::jni
