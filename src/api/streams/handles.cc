#include "api/streams/handles.h"

#include <cerrno>
#include <cstdio>

#include "stream/streams_config.h"

namespace vesk::fs::streams_api {

int Refuse(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return EINVAL;
}

int SettingsOf(void* config, const TovrinConfig** settings) {
  *settings = nullptr;
  if (config == nullptr) return 0;
  *settings = FromHandle<TovrinConfig>(config, TovrinMagic::kConfigMagic);
  return *settings != nullptr ? 0 : Refuse("Invalid streams_config_t");
}

}  // namespace vesk::fs::streams_api
