// What TableScans needs of the library beyond its natives: the scan it is weighed against, through
// the C results, on the client and table that Java opened.

#include <jni.h>

#include "client/inode.h"
#include "client/tulm_client.h"
#include "jni/support/references.h"
#include "support/c_scan.h"

namespace vesk::fs::jni {

extern "C" JNIEXPORT jlong JNICALL Java_TableScans_scanIntoC(JNIEnv*, jclass, jlong clientHandle,
                                                             jlong tableHandle) {
  constexpr int kBatch = 1024;  // As the Java scan asks.
  return bench::ScanIntoCResults(FromHandle<TulmClient>(clientHandle),
                                 FromHandle<Inode>(tableHandle), kBatch);
}

}  // namespace vesk::fs::jni
