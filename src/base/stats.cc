#include "base/stats.h"

#include <array>
#include <cstdio>

#include "base/check.h"
#include "base/dispatch.h"
#include "base/shared_segment.h"

namespace vesk::fs {
namespace {

constinit std::array<ServerStats, MAX_INSTANCES> instance_stats;

void ReportFailure(const SharedSegment::Failure& failure, int err) {
  switch (failure.step) {
    case SharedSegment::Step::kGet:
      printf("***shmget failed, errno %d\n", err);
      break;
    case SharedSegment::Step::kAttach:
      printf("shmat: could not attach to shared memory id %d, errno %d\n", failure.id, err);
      break;
    case SharedSegment::Step::kMarkForRemoval:
      printf("Failed shm-rmid for shmid %d, error %d\n", failure.id, err);
      break;
  }
}

}  // namespace

ServerStats& serverStats(int iid) {
  VESK_CHECK(iid >= 0 && iid < MAX_INSTANCES);
  return instance_stats[iid];
}

void* Stats::CreateAnonymousShm(int size, int* shmid) {
  SharedSegment segment;
  SharedSegment::Failure failure;
  if (int err = segment.Create(IPC_PRIVATE, size, 0666, &failure)) ReportFailure(failure, err);
  *shmid = segment.id();
  return segment.Release();
}

}  // namespace vesk::fs
