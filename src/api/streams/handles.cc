#include "api/streams/handles.h"

#include <cerrno>
#include <cstdio>

namespace vesk::fs::streams_api {

int Refuse(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return EINVAL;
}

}  // namespace vesk::fs::streams_api
