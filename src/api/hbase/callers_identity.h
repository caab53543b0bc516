// How an exported hb_* call runs on its caller's thread: whom it acts as, and that no exception
// gets past it.
#pragma once

#include "api/boundary.h"
#include "base/errors.h"
#include "client/identity.h"
#include "trace/trace.h"

namespace vesk::db {

// Runs one exported call, `call` its name, that returns 0 or an error code. An exception becomes
// ENOMEM (for memory) or EIO and a trace line; the lengths that a caller hands in are checked
// before anything is allocated for them, so none is expected.
template <typename Body>
int32_t Exported(const char* call, Body body) {
  bool returned = false;
  const int err = fs::GuardedCode([&] {
    const int result = body();
    returned = true;
    return result;
  });
  if (!returned) TRACE(LibHdfsApi, Err, "%s failed: %s(%d)", call, fs::STRERROR(err), err);
  return err;
}

// As Exported, for a call that acts as its connection's user, which it sets on the thread itself:
// the thread has its own identity back when the call returns, so that nothing called next on it (a
// FUSE request, a file of another handle) acts as that user.
template <typename Body>
int32_t KeepingCallersIdentity(const char* call, Body body) {
  const fs::ScopedIdentity callersOwn(fs::SaveThreadLocalUserInfo());
  return Exported(call, body);
}

// The callbacks of hb_* calls run as the process user (client/identity.h).
using fs::CallBack;

}  // namespace vesk::db
