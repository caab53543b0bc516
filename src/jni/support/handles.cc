#include "jni/support/handles.h"

#include <string_view>

#include "base/forked_child.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

const char* RefusalWords(const HandleKind& /*kind*/, const char* native, RefusalReason why) {
  return why == RefusalReason::kNull && std::string_view(native) == "getAttrs"
             ? "getAttrs: null inode"
             : nullptr;
}

int Refused(const HandleCall& call, const char* native) {
  // A forked child's line takes no lock, since a thread that it does not have may hold one.
  // As a text of its own: a "%s" argument keeps only its first 63 characters.
  if (!RefusedInForkedChild(native)) TRACE_TEXT(JniCommon, Err, call.Refusal(native));
  return call.error();
}

}  // namespace vesk::fs::jni
