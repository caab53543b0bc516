// The table administration of the row API that is not in api_tables: opening, family names and
// ids, and the flush of a table's put buffers.

#include <cstring>
#include <optional>
#include <string>

#include "client/inode.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "table/api_common.h"

namespace vesk::fs {

Inode* apiCommonOpenTable(TulmClient* tulmClient, const char* path, char** trailPath, int* err) {
  InodeRef table;
  std::string trail;
  *err = tulmClient->OpenTable(path, &table, trailPath != nullptr ? &trail : nullptr);
  if (trailPath != nullptr) {
    *trailPath = nullptr;
    if (!trail.empty()) {
      *trailPath = new char[trail.size() + 1];
      std::memcpy(*trailPath, trail.c_str(), trail.size() + 1);
    }
  }
  if (*err != 0) return nullptr;
  return table.Detach();
}

int apiCommonGetFamilyId(TulmClient* tulmClient, Inode* inode, const char* cfName, int* id) {
  uint32_t found = 0;
  const int err = inode->GetFamilyId(*tulmClient, cfName, &found);
  if (err == 0) *id = static_cast<int>(found);
  return err;
}

char* apiCommonGetFamilyName(TulmClient* tulmClient, Inode* inode, int id) {
  if (id < 0) return nullptr;
  const std::optional<std::string> name =
      inode->GetFamilyName(*tulmClient, static_cast<uint32_t>(id));
  if (!name) return nullptr;
  char* copy = new char[name->size() + 1];
  std::memcpy(copy, name->c_str(), name->size() + 1);
  return copy;
}

int apiCommonFlushPuts(TulmClient* tulmClient, Inode* inode) {
  // The failure is told once, and the rows wait for the next flush.
  if (inode->check_and_clear_periodic_flush() != 0) return EIO;
  return inode->FlushPutBuffers(*tulmClient);
}

uint32_t getMaxThreadPoolQueueSize() {
  return static_cast<uint32_t>(Settings().maxThreadPoolQueueSize);
}

}  // namespace vesk::fs
