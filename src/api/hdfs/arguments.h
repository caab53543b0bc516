// The checks that the calls of hdfs.h share. Each returns 0 or an error code, which it has traced.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "api/boundary.h"
#include "api/hdfs/handles.h"

namespace vesk::fs {

// Traces `text` and returns EINVAL.
int BadArgument(const char* text);

// From any form of path to an absolute one.
[[nodiscard]] int ResolvePath(const char* path, std::string* resolved);

inline int ClampToInt(uint64_t value) {
  return static_cast<int>(std::min<uint64_t>(value, INT_MAX));
}

// A whole entry point, `call`: runs `operation(TulmClient*)` as the handle's user, and makes 0, or
// -1 with errno, of the code that it returns.
template <typename Operation>
int WithClient(hdfsFS fs, Operation operation, const char* call = __builtin_FUNCTION()) {
  return ErrnoResult(GuardedCode([&] {
    const FsUserCall user(fs, FsUserCall::kUse, call);
    return user.client() != nullptr ? operation(user.client()) : errno;
  }));
}

// The same for `operation(TulmClient*, std::string& absolutePath)`.
template <typename Operation>
int WithPath(hdfsFS fs, const char* path, Operation operation,
             const char* call = __builtin_FUNCTION()) {
  return WithClient(
      fs,
      [&](TulmClient* client) {
        std::string resolved;
        const int err = ResolvePath(path, &resolved);
        return err != 0 ? err : operation(client, resolved);
      },
      call);
}

}  // namespace vesk::fs
