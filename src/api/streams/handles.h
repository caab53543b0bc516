// What the streams C functions share: every pointer is checked before use, and each refusal is one
// line on standard error and EINVAL.
#pragma once

#include <cstdint>
#include <optional>

#include "api/boundary.h"
#include "base/forked_child.h"
#include "client/identity.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {
class TovrinConfig;
}

namespace vesk::fs::streams_api {

// Writes `text` and a newline to standard error, at once; returns EINVAL.
int Refuse(const char* text);
// Writes out what waits in the buffer of standard error: the lines that say why a call failed.
void TellAtOnce();

// A C handle is the address of the object's TovrinMagic base, so that its magic can be read
// whatever the object turns out to be.
inline void* ToHandle(TovrinMagic* object) { return object; }

// The object behind a handle that is not null, or null when its magic is not `magic`.
template <typename Object>
Object* FromHandle(void* handle, int32_t magic) {
  if (RefusedInForkedChild("A call on a streams_* handle")) return nullptr;
  auto* object = static_cast<TovrinMagic*>(handle);
  return object->HasMagic(magic) ? static_cast<Object*>(object) : nullptr;
}

// Runs the work of a producer or consumer call, `body()` returning 0 or an error code, as the
// process user, whose these handles are. An identity that another front left on the thread, such
// as a FUSE requester's, is not theirs; the thread has it back when the call returns.
template <typename Body>
int AsProcessUser(Body body) {
  const ScopedIdentity processUser(std::nullopt);
  return GuardedCode(body);
}

// Reads the settings handle that a client is created with into `settings`, which stays null for a
// null handle (the defaults). Returns 0, or EINVAL (refused) for a handle of another kind. The
// caller keeps the settings; the client copies what it needs of them.
int SettingsOf(void* config, const TovrinConfig** settings);

}  // namespace vesk::fs::streams_api
