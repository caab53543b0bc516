#include "cluster/client_tracing.h"

#include <iterator>
#include <optional>

#include "base/text.h"
#include "trace/tables.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

constexpr Module kClientModules[] = {
    Module::Cidcache,
    Module::Client,
    Module::Fidcache,
    Module::Fidmap,
    Module::Inode,
    Module::ApiCommon,
    Module::JniCommon,
    Module::Shmem,
    Module::Table,
    Module::FSCommon,
    Module::Tabletcache,
    Module::LibHdfsApi,
    Module::LibHdfsApiSupport,
    Module::LibHdfsFCClusterconf,
    Module::StreamsClient,
    Module::StreamsProducer,
    Module::StreamsListener,
    Module::BulkLoadClient,
    Module::FuseAPI,
    Module::Fuse,
    Module::Fusell,
    Module::FuseOps,
    Module::FuseMonitor,
    Module::FuseIno,
};

std::optional<TraceLevel> LevelNamed(const char* name) {
  if (EqualsIgnoreCase(name, "DEFAULT")) return TraceLevel::Total;
  for (size_t i = 0; i < std::size(LevelInfo); ++i) {
    if (EqualsIgnoreCase(name, LevelInfo[i])) return static_cast<TraceLevel>(i);
  }
  return std::nullopt;
}

}  // namespace

void SetClientTracing(const char* level) {
  GTrace* tracer = GT;
  if (level == nullptr || tracer == nullptr) return;
  if (const std::optional<TraceLevel> named = LevelNamed(level)) {
    for (const Module module : kClientModules) tracer->SetLevel(module, *named);
    tracer->SetMode(GTraceMode::CONTINUOUS);
  }
}

bool IsTraceLevelName(const char* name) { return LevelNamed(name).has_value(); }

}  // namespace vesk::fs
