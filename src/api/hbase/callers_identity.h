// Whom an hb_* call acts as on its caller's thread.
#pragma once

#include "client/identity.h"

namespace vesk::db {

// Runs one call of the exported interface. The call acts as its connection's user, which it sets on
// the thread itself; the thread has its own identity back when the call returns, so that nothing
// called next on it (a FUSE request, a file of another handle) acts as that user.
template <typename Call>
auto KeepingCallersIdentity(Call call) {
  const fs::ScopedIdentity callersOwn(fs::SaveThreadLocalUserInfo());
  return call();
}

}  // namespace vesk::db
