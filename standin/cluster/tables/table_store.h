// The tables of the cluster: their schemas, and the tablets into which their keys are cut.
//
// A table is a key-value store file of the namespace; its schema and tablets live here, by its fid.
// A tablet is a nameless object in one of the table's containers. Everything is guarded by the
// cluster's mutex; errors are thrown as Failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/fid.h"
#include "common.pb.h"
#include "dbserver_replication.pb.h"
#include "dbserver_schema.pb.h"
#include "standin/cluster/tables/bulk_imports.h"
#include "standin/cluster/tables/tablet_rows.h"

namespace vesk::fs::standin {

class Store;
struct Node;
struct Call;

namespace tables {

struct FidLess {
  bool operator()(const Fid& a, const Fid& b) const {
    return std::tie(a.cid, a.cinum, a.uniq) < std::tie(b.cid, b.cinum, b.uniq);
  }
};

inline Fid FidOf(const FidMsg& message) { return {message.cid(), message.cinum(), message.uniq()}; }

// A column family, with its id, name and settings in `schFamily`.
using Family = ColumnFamilyAttr;

// A family named so, with the settings that a family has unless told otherwise: one version,
// kept for good, on disk, compressed with LZ4.
Family NewFamily(std::string name);

struct Schema {
  const Family* FindFamily(int32_t id) const;
  const Family* FindFamily(std::string_view name) const;

  uint64_t version = 1;                // Raised by every change.
  std::map<int32_t, Family> families;  // By id.
  int32_t lastFamilyId = 0;
  TableAttr attr;
  TableAces aces;
  std::string uuid;
  std::vector<TableReplicaDesc> replicas;
  std::vector<TableUpstreamDesc> upstreams;
};

struct Table;

// The keys [start, end) of a table, where an empty end is the end of the table.
struct Tablet {
  bool Holds(std::string_view key) const { return key >= start && (end.empty() || key < end); }

  Fid fid;
  Table* table = nullptr;  // Null once removed.
  std::string start;
  std::string end;
  uint32_t prevCid = 0;  // The container of the tablet before it; 0 for the first.
  bool removed = false;
  TabletRows rows;
};

struct Table {
  Fid fid;  // Of its key-value store file.
  Schema schema;
  std::map<std::string, Tablet*>
      tablets;                 // By start key; they cover all keys once the table is made.
  std::vector<uint32_t> cids;  // The containers that its tablets take turns in.
};

// The table and tablet that a request names.
struct Place {
  Table& table;
  Tablet& tablet;
};

class TableStore {
 public:
  explicit TableStore(Store& store) : store_(store) {}

  // ---- What the procedures of rows need. ----

  // The tablet behind a fid, as the called server holds it: ESTALE when the tablet or its table
  // has been removed or never was; ENODEV when the server holds no replica of the tablet's
  // container, or is not its master and `forUpdate`; ESRCH when the container has no master.
  Place ReachTablet(Call& call, const FidMsg& fid, bool forUpdate);
  // ERANGE unless the tablet holds `key`.
  static void CheckKey(const Tablet& tablet, std::string_view key);
  // Whether a request that states `version` was built on an older schema than the table's.
  static bool IsOlder(const Table& table, uint64_t version) {
    return version < table.schema.version;
  }

  RowFaults rowFaults;  // Statuses scripted for the rows of the next puts and gets.
  BulkImports imports;  // Partitions, scripted replies and records of bulk imports.

  // ---- Tables. ----

  // The table of a key-value store file; ESTALE when it is none.
  Table& ReachTable(const Fid& fid);
  Table* FindTable(const Fid& fid);
  // The key-value store file of a table that is alive.
  Node& NodeOf(const Table& table);
  // Tells the tables of the cluster and their successive ids apart.
  std::string NewUuid(const Fid& table);
  // Makes the table of a key-value store file, with a tablet below each split key and one from the
  // last on. A document table starts with its default family.
  Table& AddTable(Node& node, const TableAttr& attr, const std::vector<std::string>& splitKeys);
  // Cuts the table at the end of its first tablet, for the client to add the others in turn.
  void EndFirstTabletAt(Table& table, std::string key);
  // The tablet after the table's last one; `cid` 0 lets the store choose its container.
  Tablet& AddLastTablet(Table& table, std::string start, std::string end, uint32_t cid);
  // The table goes with its file, which the caller removes; its fids answer ESTALE from then on.
  void RemoveTable(const Fid& fid);

  // ---- Tablets. ----

  Tablet* FindTablet(const Fid& fid);
  // The tablet that holds `key`; ENOENT when none does yet.
  static Tablet& TabletOf(Table& table, std::string_view key);
  // A new tablet of `table` holds the keys at and after `key`, with the rows that it takes along;
  // EINVAL unless `key` lies within the tablet, after its start.
  Tablet& Split(Tablet& tablet, std::string_view key);
  // The tablet takes the range and rows of the next one, which is removed. EINVAL for the last.
  void MergeWithNext(Tablet& tablet);
  // The tablet's range and rows go to a new tablet in another container; the old fid is removed.
  Tablet& Move(Tablet& tablet, uint32_t cid);
  // Raises the schema version, as every change of a schema does.
  static uint64_t Changed(Table& table) { return ++table.schema.version; }
  // The container that follows `cid` among those of the table.
  static uint32_t NextContainer(const Table& table, uint32_t cid);

  // The next tablet, or null.
  static Tablet* Next(const Tablet& tablet);
  static Tablet* Previous(const Tablet& tablet);

 private:
  // Two or more containers of the volume with different masters, as far as there are servers.
  std::vector<uint32_t> ChooseContainers(Node& node);
  // Whether the table's file is still there.
  bool IsAlive(const Table& table);
  Tablet& NewTablet(Table& table, uint32_t cid, std::string start, std::string end);
  void Retire(Tablet& tablet);

  Store& store_;
  uint64_t lastUuid_ = 0;
  std::map<Fid, std::unique_ptr<Table>, FidLess> tables_;
  std::map<Fid, std::unique_ptr<Tablet>, FidLess> tablets_;  // The removed ones too.
};

}  // namespace tables
}  // namespace vesk::fs::standin
