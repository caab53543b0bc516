/*
 * Exchanges module levels with a tool through a debuglevel_t in shared memory. createFileClientShm
 * makes the segment and clears its requests, and Publish copies the current levels out. Serve acts
 * only when `modifyDebug` is set: it applies the requests if `isPut` is set too, and publishes the
 * levels in either case.
 */
#include "trace/level_control.h"

#include <cstdio>

#include "trace/tables.h"

namespace vesk::fs::trace {
namespace {

constexpr size_t kSegmentSize = 1234;
// Whoever can write the levels can fill the disk or hide the errors of the process: only its owner
// and root may.
constexpr int kOwnerOnly = 0600;

void ApplyRequests(debuglevel_t& shm, ModuleLevels& levels) {
  for (size_t entry = 0; entry < std::size(shm.setLevel); ++entry) {
    const int32_t request = shm.setLevel[entry];
    if (request < 0 || request > debuglevel_t::kDefaultLevel) continue;
    for (size_t number = 0; number < kModuleCount; ++number) {
      // The slot for all modules is the last one, so it wins over single requests of the same
      // round: module 3 set to 4 and all set to 1 leaves module 3 at 1.
      if (entry != number && entry != debuglevel_t::kAllModules) continue;
      levels.Set(static_cast<Module>(number), request == debuglevel_t::kDefaultLevel
                                                  ? ModuleInfo[number].defaultLevel
                                                  : static_cast<TraceLevel>(request));
    }
    shm.setLevel[entry] = debuglevel_t::kNoRequest;
  }
}

}  // namespace

void LevelControl::createFileClientShm(int key) {
  SharedSegment::Failure failure;
  int err = segment_.Create(key, kSegmentSize, kOwnerOnly, &failure);
  if (err != 0 && failure.step == SharedSegment::Step::kGet) {
    std::fprintf(stderr,
                 "%s(%d): Shmget failed for key %d, errno %d . Retrying with IPC_PRIVATE..\n",
                 __func__, __LINE__, key, err);
    err = segment_.Create(IPC_PRIVATE, kSegmentSize, kOwnerOnly, &failure);
  }
  if (err != 0) {
    std::fprintf(stderr, "%s(%d): Could not attach to shared memory id %d,  errno %d\n", __func__,
                 __LINE__, failure.id, err);
    return;
  }
  // 0 is a valid level, so a slot left at zero would count as a request.
  for (auto& request : debugShm()->setLevel) request = debuglevel_t::kNoRequest;
}

void LevelControl::Publish(const ModuleLevels& levels) {
  if (!segment_.attached()) return;
  for (size_t number = 0; number < kModuleCount; ++number) {
    debugShm()->traceLevel[number] = levels.Get(static_cast<Module>(number));
  }
}

void LevelControl::Serve(ModuleLevels& levels) {
  debuglevel_t* shm = debugShm();
  if (shm == nullptr || shm->modifyDebug == 0) return;
  if (shm->isPut != 0) {
    ApplyRequests(*shm, levels);
    shm->isPut = 0;
  }
  Publish(levels);
  // Cleared last, so that a tool that sees it at 0 finds the new levels in `traceLevel`.
  shm->modifyDebug = 0;
}

}  // namespace vesk::fs::trace
