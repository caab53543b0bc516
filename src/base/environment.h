#pragma once

#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace vesk::fs {

// The decimal number that a variable begins with; nothing when it is not set.
inline std::optional<int> NumberFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  return LeadingInt(text);
}

}  // namespace vesk::fs
