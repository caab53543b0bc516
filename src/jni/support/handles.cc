#include "jni/support/handles.h"

#include "trace/trace.h"

namespace vesk::fs::jni {

int Refused(const HandleCall& call, const char* native) {
  TRACE(JniCommon, Err, "%s", call.Refusal(native));
  return call.error();
}

}  // namespace vesk::fs::jni
