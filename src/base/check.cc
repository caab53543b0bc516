#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::fs {

void CheckFailed(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
  fflush(stderr);  // The tracer makes the stream buffered.
  abort();
}

}  // namespace vesk::fs
