// streams_config_*: a set of settings that a C program fills by key and hands to a producer.

#include <vesk_streams.h>

#include <cerrno>

#include "api/boundary.h"
#include "api/streams/handles.h"
#include "stream/streams_config.h"

namespace vesk::fs::streams_api {

extern "C" {

int32_t streams_config_create(streams_config_t* config) {
  if (const int err = CreateRefused(__func__)) return err;
  if (config == nullptr) return Refuse("Config is NULL");
  return GuardedCode([&] {
    auto* settings = new TovrinConfig();
    // Entered before it is handed out, since later calls refuse an address that the registry does
    // not know. A create that is refused earlier leaves `*config` as it was.
    EnterHandle(ToHandle(settings), kConfigKind);
    *config = ToHandle(settings);
    return 0;
  });
}

int32_t streams_config_set(streams_config_t config, const char* param_name, const char* value) {
  if (config == nullptr) return Refuse("Streams config is NULL");
  if (param_name == nullptr) return Refuse("Param name is NULL");
  if (value == nullptr) return Refuse("Param value is NULL");
  const Handle<TovrinConfig> settings(config, kConfigKind);
  if (const int err = settings.Check(__func__)) return err;
  const int err = GuardedCode([&] { return settings->SetConfigParam(param_name, value); });
  if (err != 0) TellAtOnce();
  return err;
}

int32_t streams_config_destroy(streams_config_t config) {
  if (config == nullptr) return Refuse("Streams config is NULL");
  // No Handle is taken here, because the close waits for calls on the handle to leave and would
  // meet this function's own. The delete comes after it, when the registry admits no new call to
  // the settings, and a refused close returns before reaching it.
  if (const int err = CloseHandleOf(config, kConfigKind, __func__)) return err;
  delete static_cast<TovrinConfig*>(static_cast<TovrinMagic*>(config));
  return 0;
}

int32_t streams_config_print(streams_config_t config) {
  if (config == nullptr) return Refuse("Streams config is NULL");
  const Handle<TovrinConfig> settings(config, kConfigKind);
  if (const int err = settings.Check(__func__)) return err;
  return GuardedCode([&] {
    // The body answers 0 once Print returns, whatever was printed.
    settings->Print();
    return 0;
  });
}

}  // extern "C"
}  // namespace vesk::fs::streams_api
