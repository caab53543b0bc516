#include "api/streams/handles.h"

#include <cerrno>
#include <cstdio>

#include "stream/streams_config.h"

namespace vesk::fs::streams_api {

int Refuse(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  TellAtOnce();
  return EINVAL;
}

void TellAtOnce() {
  // Once the library has started, standard error is fully buffered; a caller that ends at once on
  // the code, by abort() or _exit(), would lose the line that says why.
  std::fflush(stderr);
}

int SettingsOf(void* config, const TovrinConfig** settings) {
  *settings = nullptr;
  if (config == nullptr) return 0;
  *settings = FromHandle<TovrinConfig>(config, TovrinMagic::kConfigMagic);
  return *settings != nullptr ? 0 : Refuse("Invalid streams_config_t");
}

}  // namespace vesk::fs::streams_api
