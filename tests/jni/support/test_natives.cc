// What the Java tests need of the library beyond its natives.

#include <jni.h>

#include "base/clock_control.h"
#include "jni/common/user_info.h"

extern "C" JNIEXPORT void JNICALL Java_support_LibraryClock_advanceSeconds(JNIEnv*, jclass,
                                                                           jint seconds) {
  vesk::fs::AdvanceClock(std::chrono::seconds(seconds));
}

extern "C" JNIEXPORT jint JNICALL Java_ClientTest_setThreadUser(JNIEnv* env, jclass, jlong client,
                                                                jobject userInfo) {
  using namespace vesk::fs;
  return jni::Guarded(
      env, [&] { return jni::SetThreadUser(env, jni::FromHandle<TulmClient>(client), userInfo); });
}
