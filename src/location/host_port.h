#pragma once

#include <cstdint>
#include <string>

namespace vesk::fs {

// A file server by name. The name is empty when the RADI reported none.
struct HostPort {
  std::string hostname;
  uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

}  // namespace vesk::fs
