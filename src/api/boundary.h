// What all entry points for C callers share: no exception gets past them, and errors become errno.
#pragma once

#include <cerrno>
#include <exception>
#include <new>
#include <type_traits>

namespace vesk::fs {

// Returns what `body` returns, or `failure` with errno set if it throws: ENOMEM, or else EIO.
template <typename Body, typename Result = std::invoke_result_t<Body>>
Result Guarded(std::type_identity_t<Result> failure, Body body) {
  // Not catch (...): the unwinding of a cancelled thread has to pass.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EIO;
  }
  return failure;
}

// For a `body` that returns 0 or an error code: an exception becomes such a code.
template <typename Body>
int GuardedCode(Body body) {
  int err = 0;
  const bool returned = Guarded(false, [&] {
    err = body();
    return true;
  });
  return returned ? err : errno;
}

inline bool IsText(const char* text) { return text != nullptr && *text != '\0'; }

// Stores a result that the caller may not have asked for.
template <typename T>
void Report(T value, T* place) {
  if (place != nullptr) *place = value;
}

// 0 for 0. For an error code of either sign, -1 with errno set.
inline int ErrnoResult(int err) {
  if (err == 0) return 0;
  errno = err < 0 ? -err : err;
  return -1;
}

}  // namespace vesk::fs
