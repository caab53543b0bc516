#include "client/file_locks.h"

#include <array>

namespace vesk::fs {
namespace {

constinit std::array<FlushWaitLock, 97> fwlTab;
constinit std::array<Mutex, 7> tableLocks;

uint32_t LockHash(const Fid& fid) { return fid.cid * 16 + fid.uniq + fid.cinum; }

}  // namespace

FlushWaitLock& GetFWLock(const Fid& primaryFid) {
  return fwlTab[LockHash(primaryFid) % fwlTab.size()];
}

Mutex& GetTableLock(const Fid& primaryFid) {
  return tableLocks[LockHash(primaryFid) % tableLocks.size()];
}

}  // namespace vesk::fs
