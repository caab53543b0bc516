#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "table/table_state.h"

namespace vesk::fs {

int Inode::UpdateSchema(TulmClient&) { return ENOSYS; }

uint32_t Inode::getNumCF() const { return 0; }

int Inode::GetSchemaFamily(uint32_t, SchemaFamily*) const { return ENOSYS; }

void Inode::GetSchemaFamilyIds(std::vector<uint32_t>*) const {}

std::optional<std::string> Inode::GetFamilyName(TulmClient&, uint32_t) { return {}; }

int Inode::GetFamilyId(TulmClient&, const char*, uint32_t*) { return ENOSYS; }

int Inode::GetIdtoJsonPathMap(std::shared_ptr<const IdToJsonPath>*) const { return ENOSYS; }

int Inode::GetJsonPathToIdMap(std::shared_ptr<const JsonPathToId>*) const { return ENOSYS; }

int Inode::GetSortedCFIds(std::shared_ptr<const SortedFamilyIds>*) const { return ENOSYS; }

int Inode::ReleaseIdtoJsonPathMap(std::shared_ptr<const IdToJsonPath>* snapshot) {
  snapshot->reset();
  return 0;
}

int Inode::ReleaseJsonPathToIdMap(std::shared_ptr<const JsonPathToId>* snapshot) {
  snapshot->reset();
  return 0;
}

int Inode::ReleaseSortedCFIds(std::shared_ptr<const SortedFamilyIds>* snapshot) {
  snapshot->reset();
  return 0;
}

void Inode::GetSerializedSchemaBytes(uint64_t, std::string*) const {}

void Inode::GetSerializedSchemaBytes(TulmClient&, std::string*) {}

}  // namespace vesk::fs
