// The column families of an open table, in the shapes that the encoders and row APIs want.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver_schema.pb.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A family that the listing does not have compresses nothing.
constexpr uint32_t kCompressionOff = FCT_OFF;

// What a refresh builds from the listing before it takes the lock.
struct JsonMaps {
  std::shared_ptr<const IdToJsonPath> idToJsonPath;
  std::shared_ptr<const JsonPathToId> jsonPathToId;
  std::shared_ptr<const SortedFamilyIds> sortedIds;
};

using FamiliesById = std::unordered_map<uint32_t, const SchemaFamily*>;

JsonMaps BuildJsonMaps(const ColumnFamilyScanResponse& reply, const FamiliesById& families,
                       bool clientCompression) {
  auto idToPath = std::make_shared<IdToJsonPath>();
  auto pathToId = std::make_shared<JsonPathToId>();
  auto sorted = std::make_shared<SortedFamilyIds>();
  const int n = reply.cfattrlist_size();
  idToPath->paths.reserve(n);
  pathToId->ids.reserve(n);
  for (const ColumnFamilyAttr& cf : reply.cfattrlist()) {
    const uint32_t id = static_cast<uint32_t>(cf.schfamily().id());
    idToPath->paths.emplace(id, cf.jsonfamilypath());
    pathToId->ids.emplace(cf.jsonfamilypath(), id);
  }
  sorted->ids.reserve(idToPath->paths.size());
  for (const auto& [id, path] : idToPath->paths) sorted->ids.push_back(id);
  std::sort(sorted->ids.begin(), sorted->ids.end());
  if (clientCompression) {
    std::vector<uint32_t>& types = sorted->compressionTypes.emplace();
    types.reserve(sorted->ids.size());
    for (const uint32_t id : sorted->ids) {
      const auto found = families.find(id);
      types.push_back(found != families.end() ? static_cast<uint32_t>(found->second->compression())
                                              : kCompressionOff);
    }
  }
  return {std::move(idToPath), std::move(pathToId), std::move(sorted)};
}

// Whether the cache holds this version of the schema or a later one.
bool IsCurrent(const SchemaCache& schema, uint64_t cachedVersion, uint64_t serverVersion) {
  return schema.schemaLoaded && cachedVersion >= serverVersion;
}

}  // namespace

int Inode::UpdateSchema(TulmClient& client) {
  TableState& state = TableOf(*this);
  const std::string table = name();
  ColumnFamilyScanResponse reply;
  TRACE(Client, Debug, "UpdateSchema: table %s, schema version from rpc = %llu, on inode = %llu",
        table, reply.version(), state.schemaVersion.load());
  int r = client.ListColumnFamily(primaryFid_, false, &reply);
  if (r == 0) r = reply.status();
  if (r != 0) {
    TRACE(Client, Err,
          "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = %lld, "
          "error = %lld",
          table, FID_ARGS(primaryFid_), state.schemaVersion.load(), r);
    return r;
  }
  const uint64_t version = reply.version();
  // The quick test, without the lock: nothing loaded reads as version 0.
  const uint64_t cached = state.schemaVersion.load();
  if (cached != 0 && cached >= version) return 0;

  // The maps of a document table depend on the table's kind, which may take a call to learn, and
  // a cache built on a wrong guess would stay until the schema changes: so the kind comes first,
  // and without it the cache stays as it is.
  std::shared_ptr<const TableAttr> attr = tableAttr();
  if (!attr) {
    GetTableSchemaResponse schema;
    if (int err = client.GetTableAttr(primaryFid_, /*wantUpstreams=*/false, &schema)) {
      TRACE(Client, Err,
            "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = "
            "%lld, error = %lld",
            table, FID_ARGS(primaryFid_), state.schemaVersion.load(), err);
      return err;
    }
    setTableAttr(schema.attr());
    attr = tableAttr();
  }
  const bool isJson = attr->json();
  const bool compresses = attr->clientcompression();

  // Everything is built before the lock is taken, which then only swaps it in.
  const int n = reply.cfattrlist_size();
  TRACE(Client, Debug, "UpdateSchema: table %s, numCfs = %lld", table, n);
  std::string serialized = reply.SerializeAsString();
  std::vector<std::unique_ptr<SchemaFamily>> families;
  families.reserve(n);
  std::unordered_map<std::string, const SchemaFamily*> nameToFamily(n);
  FamiliesById idToFamily(n);
  for (const ColumnFamilyAttr& cf : reply.cfattrlist()) {
    const SchemaFamily& family =
        *families.emplace_back(std::make_unique<SchemaFamily>(cf.schfamily()));
    TRACE(Client, Debug, "UpdateSchema: Table %s, adding cf = %s and id = %lld", table,
          family.name(), family.id());
    nameToFamily.emplace(family.name(), &family);
    idToFamily.emplace(static_cast<uint32_t>(family.id()), &family);
  }
  JsonMaps maps;
  if (isJson && n > 0) maps = BuildJsonMaps(reply, idToFamily, compresses);

  MutexLock locked(state.lock);
  SchemaCache& cache = state.schema;
  if (IsCurrent(cache, state.schemaVersion.load(), version)) return 0;
  // The old cache leaves in the locals, to be freed once the lock is released. Readers that hold
  // the old snapshots keep them until they let go.
  cache.serializedSchema.swap(serialized);
  cache.families.swap(families);
  cache.nameToFamily.swap(nameToFamily);
  cache.idToFamily.swap(idToFamily);
  cache.idToJsonPath.swap(maps.idToJsonPath);
  cache.jsonPathToId.swap(maps.jsonPathToId);
  cache.sortedIds.swap(maps.sortedIds);
  cache.schemaLoaded = true;
  state.schemaVersion = version;
  return 0;
}

uint32_t Inode::getNumCF() const {
  const TableState* state = tableIfAny<TableState>();
  if (state == nullptr) return 0;
  MutexLock locked(state->lock);
  return static_cast<uint32_t>(state->schema.families.size());
}

int Inode::GetSchemaFamily(uint32_t id, SchemaFamily* family) const {
  const TableState* state = tableIfAny<TableState>();
  if (state == nullptr) return ENOENT;
  MutexLock locked(state->lock);
  const auto found = state->schema.idToFamily.find(id);
  if (found == state->schema.idToFamily.end()) return ENOENT;
  *family = *found->second;
  return 0;
}

void Inode::GetSchemaFamilyIds(std::vector<uint32_t>* ids) const {
  ids->clear();
  const TableState* state = tableIfAny<TableState>();
  if (state == nullptr) return;
  MutexLock locked(state->lock);
  ids->reserve(state->schema.families.size());
  for (const auto& family : state->schema.families) ids->push_back(family->id());
}

std::optional<std::string> Inode::GetFamilyName(TulmClient& client, uint32_t id) {
  TableState& state = TableOf(*this);
  for (bool refreshed = false;; refreshed = true) {
    {
      MutexLock locked(state.lock);
      const auto found = state.schema.idToFamily.find(id);
      if (found != state.schema.idToFamily.end()) return found->second->name();
    }
    if (refreshed) return {};
    // A family that another client has added is found after one refresh.
    (void)UpdateSchema(client);
  }
}

int Inode::GetFamilyId(TulmClient& client, const char* name, uint32_t* id) {
  *id = 0;
  if (name == nullptr) return ENOENT;
  TableState& state = TableOf(*this);
  const std::string key(name);
  for (bool refreshed = false;; refreshed = true) {
    {
      MutexLock locked(state.lock);
      const auto found = state.schema.nameToFamily.find(key);
      if (found != state.schema.nameToFamily.end()) {
        *id = static_cast<uint32_t>(found->second->id());
        return 0;
      }
    }
    if (refreshed) return ENOENT;
    (void)UpdateSchema(client);
  }
}

namespace {

// A snapshot of the cache's, or ENOENT when there is none.
template <typename Snapshot>
int Share(const Inode& inode, std::shared_ptr<const Snapshot> SchemaCache::* member,
          std::shared_ptr<const Snapshot>* snapshot) {
  snapshot->reset();
  const TableState* state = inode.tableIfAny<TableState>();
  if (state == nullptr) return ENOENT;
  MutexLock locked(state->lock);
  *snapshot = state->schema.*member;
  return *snapshot ? 0 : ENOENT;
}

}  // namespace

int Inode::GetIdtoJsonPathMap(std::shared_ptr<const IdToJsonPath>* snapshot) const {
  return Share(*this, &SchemaCache::idToJsonPath, snapshot);
}

int Inode::GetJsonPathToIdMap(std::shared_ptr<const JsonPathToId>* snapshot) const {
  return Share(*this, &SchemaCache::jsonPathToId, snapshot);
}

int Inode::GetSortedCFIds(std::shared_ptr<const SortedFamilyIds>* snapshot) const {
  return Share(*this, &SchemaCache::sortedIds, snapshot);
}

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

void Inode::GetSerializedSchemaBytes(uint64_t version, std::string* bytes) const {
  bytes->clear();
  const TableState* state = tableIfAny<TableState>();
  if (state == nullptr || state->schemaVersion.load() <= version) return;
  MutexLock locked(state->lock);
  if (state->schema.schemaLoaded && state->schemaVersion.load() > version) {
    *bytes = state->schema.serializedSchema;
  }
}

void Inode::GetSerializedSchemaBytes(TulmClient& client, std::string* bytes) {
  // What the cache holds serves when the server cannot be asked.
  (void)UpdateSchema(client);
  const TableState& state = TableOf(*this);
  MutexLock locked(state.lock);
  if (!state.schema.serializedSchema.empty()) *bytes = state.schema.serializedSchema;
}

}  // namespace vesk::fs
