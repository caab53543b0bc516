// What the Java tests need of the library beyond its natives.

#include <jni.h>

#include "base/clock_control.h"
#include "jni/common/gateway_fields.h"
#include "jni/common/row_fields.h"
#include "jni/common/user_info.h"

namespace vesk::fs::jni {
extern "C" {

JNIEXPORT void JNICALL Java_support_LibraryClock_advanceSeconds(JNIEnv*, jclass, jint seconds) {
  AdvanceClock(std::chrono::seconds(seconds));
}

JNIEXPORT jint JNICALL Java_ClientTest_setThreadUser(JNIEnv* env, jclass, jlong client,
                                                     jobject userInfo) {
  return Guarded(env, [&] { return SetThreadUser(env, FromHandle<TulmClient>(client), userInfo); });
}

JNIEXPORT void JNICALL Java_FieldsInfoTest_copyOpTypeToNumFailed(JNIEnv* env, jclass,
                                                                 jobject result) {
  Guarded(env, [&] {
    const auto& ids = UpdateAndGetFieldsInfo::Of(env, result);
    ids.FID_UAGnumFailed.Set(env, result, ids.FID_UAGopType.Get(env, result));
  });
}

JNIEXPORT jboolean JNICALL Java_FieldsInfoTest_findsIpPort(JNIEnv* env, jclass) {
  return IPPortFieldsInfo::GetInfo(env) != nullptr;
}

}  // extern "C"
}  // namespace vesk::fs::jni
