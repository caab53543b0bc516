#pragma once

#include <string_view>

namespace vesk::fs::jni {

// Traces, as an error of the natives, a whole message that a helper has been handed. As the "%s" of
// a TRACE it would be cut short.
void TraceErrorText(std::string_view text);

}  // namespace vesk::fs::jni
