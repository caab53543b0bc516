// What the Java tests need of the library beyond its natives.

#include <jni.h>

#include "base/clock_control.h"

extern "C" JNIEXPORT void JNICALL Java_support_LibraryClock_advanceSeconds(JNIEnv*, jclass,
                                                                           jint seconds) {
  vesk::fs::AdvanceClock(std::chrono::seconds(seconds));
}
