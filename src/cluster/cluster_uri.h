#pragma once

#include <string>

namespace vesk::fs {

// The RADI that a veskfs URI names.
struct ClusterUri {
  std::string host;  // Empty when it names none.
  int port = 0;      // The default port unless it gives one above 0.
};

// Returns 0, EINVAL for a text that is no URI of this scheme, or ENOMEM.
[[nodiscard]] int ParseClusterUri(const char* uri, ClusterUri* result);

}  // namespace vesk::fs
