/*
 * Owns one attachment to a System V segment, with id_ and bytes_ set and cleared together. Create
 * makes a segment and goes through Attach; Detach unmaps what Release hands over.
 */
#include "base/shared_segment.h"

#include <sys/shm.h>

#include <cerrno>
#include <utility>

namespace vesk::fs {

SharedSegment::SharedSegment(SharedSegment&& other) noexcept { *this = std::move(other); }

SharedSegment& SharedSegment::operator=(SharedSegment&& other) noexcept {
  if (this != &other) {
    Detach();
    id_ = std::exchange(other.id_, -1);
    bytes_ = std::exchange(other.bytes_, {});
  }
  return *this;
}

int SharedSegment::Create(key_t key, size_t size, int flags, Failure* failure) {
  Detach();
  const int id = shmget(key, size, flags | IPC_CREAT | IPC_EXCL);
  // `id` is the local from shmget, so the caller still learns it after Detach has reset id_; it is
  // -1 when shmget itself failed.
  const auto fail = [&](Step step, int err) {
    if (failure) *failure = {step, id};
    Detach();
    return err;
  };
  if (id == -1) return fail(Step::kGet, errno);

  const int attach_err = Attach(id);
  // Done even when attaching failed, or the new segment would outlive the process and keep its key
  // taken.
  const int removal_err = shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : errno;
  if (attach_err) return fail(Step::kAttach, attach_err);
  if (removal_err) return fail(Step::kMarkForRemoval, removal_err);
  return 0;
}

int SharedSegment::Attach(int id, bool read_only) {
  Detach();
  shmid_ds status;
  // shmat does not tell the size, so it is read from the segment's status.
  if (shmctl(id, IPC_STAT, &status) != 0) return errno;
  void* address = shmat(id, nullptr, read_only ? SHM_RDONLY : 0);
  if (reinterpret_cast<intptr_t>(address) == -1) return errno;
  id_ = id;
  bytes_ = {static_cast<uint8_t*>(address), status.shm_segsz};
  return 0;
}

void SharedSegment::Detach() {
  if (attached()) shmdt(Release());
}

void* SharedSegment::Release() {
  id_ = -1;
  return std::exchange(bytes_, {}).data();
}

}  // namespace vesk::fs
