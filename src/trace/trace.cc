#include "trace/trace.h"

namespace vesk::fs::trace {

constinit std::atomic<const ModuleLevels*> processLevels = nullptr;

}  // namespace vesk::fs::trace
