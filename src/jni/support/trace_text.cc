/*
 * Spreads a text over three arguments, so that up to 189 characters are traced.
 */
#include "jni/support/trace_text.h"

#include <algorithm>

#include "trace/trace.h"

namespace vesk::fs::jni {

void TraceErrorText(std::string_view text) {
  constexpr size_t kLongestArgument = 63;
  const auto piece = [text](size_t index) {
    // 100 characters give pieces of 63, 37 and 0; unclamped, substr would throw for the third.
    return text.substr(std::min(index * kLongestArgument, text.size()), kLongestArgument);
  };
  TRACE(JniCommon, Err, "%s%s%s", piece(0), piece(1), piece(2));
}

}  // namespace vesk::fs::jni
