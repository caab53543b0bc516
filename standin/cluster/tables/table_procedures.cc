// The table server's procedures for tables, schemas and tablets.

#include "standin/cluster/tables/table_procedures.h"

#include <algorithm>

#include "base/server_address.h"
#include "dbserver.pb.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_replication.pb.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/streams/conditional_put.h"
#include "standin/cluster/tables/bulk_import.h"
#include "standin/cluster/tables/conditional_procedures.h"
#include "standin/cluster/tables/row_procedures.h"
#include "standin/cluster/tables/table_access.h"

namespace vesk::fs::standin::tables {
namespace {

// The most column families that a table may have.
constexpr int kMaxFamilies = 64;

// What later work builds; until then nothing pretends to do it.
template <typename Request, typename Response>
void NotBuilt(Call&, const Request&, Response&) {
  // Failing here keeps an empty response from passing for a result.
  throw Failure(ENOSYS);
}

void Describe(const Tablet& tablet, TabletDesc* desc) {
  SetFid(tablet.fid, desc->mutable_fid());
  desc->set_startkey(tablet.start);
  desc->set_endkey(tablet.end);
}

// Lists the families in the order of their ids, with their rights only when asked for them.
template <typename Response>
void DescribeFamilies(const Schema& schema, bool withAces, Response& response) {
  // Both lists get an entry for each family in the same pass, so entry i of one and entry i of the
  // other describe the same family.
  for (const auto& [id, family] : schema.families) {
    *response.add_sflist() = family.schfamily();
    Family& described = *response.add_cfattrlist();
    described = family;
    if (!withAces) {
      described.clear_aces();
      described.clear_columnattr();
    }
  }
}

// ---- Tables. ----

void TableCreate(Call& call, const TableCreateRequest& request, TableCreateResponse& response) {
  // A table comes about in one of two ways. In one step it gets its name here and a single tablet
  // for all keys. With skipdirconnect it stays nameless, its first tablet may end at a given key,
  // and the client adds the rest with TabletCraft.
  Node& directory = Reach(call, request.parent(), kUpdate);
  FailIf(directory.container->withoutMaster, ESRCH);
  FailIf(!directory.Is(FTDirectory), ENOTDIR);
  CheckNewAttributes(request.sattr());
  Node* table = nullptr;
  if (request.skipdirconnect()) {
    // The client names the table once it has made all its tablets.
    call.caller.Needs(Caller::kWrite | Caller::kExecute, directory);
    table = &call.store.NewNode(*directory.container, FTKvstore, directory);
  } else {
    // An end key would leave the keys after it without a tablet, and TabletLookup would answer
    // ENOENT for them although the table already has its name.
    Require(!request.has_endkeyforinitialtablet(), "no split key for a table made in one step");
    const std::string& name = request.name();
    // The set is written as a list of characters because a string literal would end at its NUL,
    // and a name with a NUL byte would then pass.
    Require(!name.empty() && name.find_first_of({'/', '\0'}) == std::string::npos, "a proper name");
    call.caller.Needs(Caller::kExecute, directory);
    CheckMayAdd(call, directory, name);
    table = &call.store.NewEntry(directory, name, FTKvstore);
  }
  InitAttributes(call, *table, request.sattr());
  table->attr.set_subtype(FSTKvTable);
  table->attr.set_keytype(VarKey);
  // Without split keys AddTable makes one tablet for all keys. An end key of "m" then cuts it to
  // the keys below "m", and the first TabletCraft has to start at "m".
  Table& made = call.cluster.tables.AddTable(*table, request.tattr(), {});
  if (request.has_endkeyforinitialtablet()) {
    call.cluster.tables.EndFirstTabletAt(made, request.endkeyforinitialtablet());
  }
  *made.schema.aces.mutable_aces() = request.tableaces().aces();
  *made.schema.aces.mutable_defaultcolumnfamilyaces() =
      request.tableaces().defaultcolumnfamilyaces();
  SetFid(table->fid, response.mutable_child());
  SetFid(made.tablets.begin()->second->fid, response.mutable_tablet());
}

// Adds tablets from left to right. When the last tablet covers [g, m) in container 7, the request
// must state prevcid 7 and the start key m. Tablets may share a container, so prevcid alone does
// not single out the last one; AddLastTablet also compares the keys. An empty end key completes
// the table.
void TabletCraft(Call& call, const TabletCraftRequest& request, TabletCraftResponse& response) {
  Require(request.has_startkey() && request.has_prevcid(), "the start and the tablet before");
  Table& table = ReachTable(call, request.table(), kUpdate).table;
  const Tablet& last = *table.tablets.rbegin()->second;
  FailIf(request.prevcid() != last.fid.cid, EINVAL);
  // Stays 0 when no server is named, and AddLastTablet then takes the next container in turn.
  uint32_t cid = 0;
  if (request.has_server()) {
    // A container of the table that the named server is master of.
    for (const uint32_t each : table.cids) {
      const Machine& master = call.cluster.fileServers[call.store.FindContainer(each)->servers[0]];
      if (IpOf(master.address) == static_cast<uint32_t>(request.server().host())) cid = each;
    }
    FailIf(cid == 0, ENODEV);
  }
  const Tablet& made =
      call.cluster.tables.AddLastTablet(table, request.startkey(), request.endkey(), cid);
  SetFid(made.fid, response.mutable_tablet());
}

void GetTableSchema(Call& call, const GetTableSchemaRequest& request,
                    GetTableSchemaResponse& response) {
  const auto [node, table] = ReachTable(call, request.table(), kRead);
  const Schema& schema = table.schema;
  response.set_version(schema.version);
  response.set_mode(node.attr.mode());
  response.set_uid(node.attr.uid());
  response.set_gid(node.attr.gid());
  response.set_wiresecurityenabled(node.attr.wiresecurityenabled());
  response.set_audit(node.attr.audit());
  response.set_uuid(schema.uuid);
  if (request.wantcfs()) DescribeFamilies(schema, request.wantaces(), response);
  if (request.wantattr()) *response.mutable_attr() = schema.attr;
  if (request.wantaces()) *response.mutable_tableaces() = schema.aces;
  if (request.wantreplicas()) {
    for (const TableReplicaDesc& replica : schema.replicas) *response.add_replicas() = replica;
  }
  if (request.wantupstreams()) {
    for (const TableUpstreamDesc& upstream : schema.upstreams) *response.add_upstreams() = upstream;
  }
}

// Both refusals come before the first change, so a refused request leaves the schema as it was.
void AttrModify(Call& call, const AttrModifyRequest& request, AttrModifyResponse& response) {
  Table& table = ReachTable(call, request.table(), kUpdate, kChangesSchema).table;
  Schema& schema = table.schema;
  if (request.has_attr()) {
    const TableAttr& attr = request.attr();
    // What kind of table it is holds from its making on.
    FailIf(attr.has_json() && attr.json() != schema.attr.json(), EOPNOTSUPP);
    FailIf(attr.has_istovrintable() && attr.istovrintable() != schema.attr.istovrintable(),
           EOPNOTSUPP);
    schema.attr.MergeFrom(attr);
  }
  if (request.has_tableaces()) {
    const TableAces& aces = request.tableaces();
    // Rights are replaced whole, not merged. Empty ones count as not given, so a request cannot
    // clear them this way.
    if (!aces.aces().empty()) *schema.aces.mutable_aces() = aces.aces();
    if (!aces.defaultcolumnfamilyaces().empty()) {
      *schema.aces.mutable_defaultcolumnfamilyaces() = aces.defaultcolumnfamilyaces();
    }
  }
  if (request.genuuid()) schema.uuid = call.cluster.tables.NewUuid(table.fid);
  // The version goes up even when the request changed nothing. SchemaRefresh accepts the returned
  // number.
  response.set_vn(TableStore::Changed(table));
}

// ---- Column families. ----

// Takes over the settings that are present, and keeps a family's id and name.
void MergeFamily(const ColumnFamilyAttr& changes, Family& family) {
  // The id is the family's key in the schema's map, so it is saved before the merge, which may
  // bring another, and put back at the end. A name in the changes stands: ColumnFamilyModify
  // renames by it, and ColumnFamilyCreate sets its own afterwards. Rights and column attributes
  // are replaced whole when given.
  const SchemaFamily kept = family.schfamily();
  if (changes.has_schfamily()) family.mutable_schfamily()->MergeFrom(changes.schfamily());
  if (!changes.columnattr().empty()) *family.mutable_columnattr() = changes.columnattr();
  if (!changes.aces().empty()) *family.mutable_aces() = changes.aces();
  if (changes.has_jsonfamilypath()) family.set_jsonfamilypath(changes.jsonfamilypath());
  family.mutable_schfamily()->set_id(kept.id());
}

// Both callers pass merged settings, so that a change to one bound is held against the stored
// other one. A family with maxversions 1 that is sent only minversions 2 fails here with EINVAL. A
// ttl of 0, as NewFamily sets it, passes.
void CheckFamilySettings(const SchemaFamily& settings) {
  FailIf(settings.has_maxversions() && settings.maxversions() < 1, EINVAL);
  FailIf(settings.has_minversions() && settings.has_maxversions() &&
             settings.minversions() > settings.maxversions(),
         EINVAL);
  FailIf(settings.ttl() < 0, EINVAL);
}

// In a document table no two families may hold the same field. The family's own id is passed over,
// so a modified family may keep its path; a family being created has an id that the map does not
// hold yet.
void CheckJsonPath(const Schema& schema, const Family& family) {
  if (!schema.attr.json()) return;
  Require(family.has_jsonfamilypath(), "the field that a family of a document table holds");
  for (const auto& [id, other] : schema.families) {
    FailIf(id != family.schfamily().id() && other.jsonfamilypath() == family.jsonfamilypath(),
           EEXIST);
  }
}

void ColumnFamilyCreate(Call& call, const ColumnFamilyCreateRequest& request,
                        ColumnFamilyCreateResponse& response) {
  Require(request.has_schfamily() && !request.schfamily().name().empty(), "the family's name");
  Table& table = ReachTable(call, request.table(), kUpdate, kChangesSchema).table;
  Schema& schema = table.schema;
  const std::string& name = request.schfamily().name();
  if (schema.FindFamily(name)) {
    response.set_errorstring("column family " + name + " exists");
    throw Failure(EEXIST);
  }
  if (std::ssize(schema.families) >= kMaxFamilies) {
    response.set_errorstring("a table has at most 64 column families");
    throw Failure(E2BIG);
  }
  // Later settings win: the defaults come first, then schfamily, then cfattr.
  Family family = NewFamily(name);
  SchemaFamily& settings = *family.mutable_schfamily();
  settings.MergeFrom(request.schfamily());
  MergeFamily(request.cfattr(), family);
  // Set after both merges, since either may have brought another name, and the first another id.
  settings.set_name(name);
  settings.set_id(schema.lastFamilyId + 1);
  CheckFamilySettings(settings);
  CheckJsonPath(schema, family);
  // The counter moves only now, so a refused family uses up no id. It does not go back on a
  // delete: after ids 1, 2 and 3, deleting 3 makes the next family 4.
  schema.families[++schema.lastFamilyId] = std::move(family);
  TableStore::Changed(table);
}

Family& FamilyNamed(Schema& schema, const std::string& name, std::string* errorString) {
  Require(!name.empty(), "the family's name");
  const Family* family = schema.FindFamily(name);
  if (!family) {
    *errorString = "no column family " + name;
    throw Failure(ENOENT);
  }
  // FindFamily gives a const pointer, so the family is fetched again by id to be changed. The
  // lookup relies on the map key and the id in the settings being equal.
  return schema.families.at(family->schfamily().id());
}

void ColumnFamilyModify(Call& call, const ColumnFamilyModifyRequest& request,
                        ColumnFamilyModifyResponse& response) {
  Table& table = ReachTable(call, request.table(), kUpdate, kChangesSchema).table;
  Schema& schema = table.schema;
  Family& family = FamilyNamed(schema, request.cfname(), response.mutable_errorstring());
  // The changes and checks work on a copy that replaces the family at the end, so a failure
  // halfway leaves the schema untouched.
  Family changed = family;
  ColumnFamilyAttr changes = request.cfattr();
  if (request.has_schfamily()) *changes.mutable_schfamily() = request.schfamily();
  MergeFamily(changes, changed);
  // A new name in the settings renames the family.
  const std::string& newName = changed.schfamily().name();
  if (newName != request.cfname() && schema.FindFamily(newName)) {
    response.set_errorstring("column family " + newName + " exists");
    throw Failure(EEXIST);
  }
  FailIf(newName.empty(), EINVAL);
  CheckFamilySettings(changed.schfamily());
  CheckJsonPath(schema, changed);
  family = std::move(changed);
  TableStore::Changed(table);
}

void ColumnFamilyDelete(Call& call, const ColumnFamilyDeleteRequest& request,
                        ColumnFamilyDeleteResponse& response) {
  Table& table = ReachTable(call, request.table(), kUpdate, kChangesSchema).table;
  Schema& schema = table.schema;
  const Family& family = FamilyNamed(schema, request.cfname(), response.mutable_errorstring());
  if (schema.attr.json() && family.jsonfamilypath().empty()) {
    response.set_errorstring("the default column family stays");
    throw Failure(EPERM);
  }
  // The id is returned by value, so the key stays valid while the family it came from is
  // destroyed.
  schema.families.erase(family.schfamily().id());
  TableStore::Changed(table);
}

void ColumnFamilyScan(Call& call, const ColumnFamilyScanRequest& request,
                      ColumnFamilyScanResponse& response) {
  const Schema& schema = ReachTable(call, request.table(), kRead).table.schema;
  response.set_version(schema.version);
  DescribeFamilies(schema, request.wantaces(), response);
}

// ---- Tablets. ----

void TabletLookup(Call& call, const TabletLookupRequest& request, TabletLookupResponse& response) {
  // Take the tablets ["", g), [g, m) and [m, end) and the key h. A plain lookup starts at [g, m);
  // lookupnext starts at [m, end) with lookupabove and at ["", g) without it. At either edge of
  // the table there is no neighbour, and the answer is ENOENT.
  Table& table = ReachTable(call, request.table(), kRead).table;
  const Tablet* tablet = &TableStore::TabletOf(table, request.key());
  if (request.lookupnext()) {
    tablet = request.lookupabove() ? TableStore::Next(*tablet) : TableStore::Previous(*tablet);
    FailIf(!tablet, ENOENT);
  }
  // A numfids of 0 still yields one tablet. The list ends early after the last tablet, so it may
  // be shorter than asked.
  for (uint32_t left = std::max(request.numfids(), 1u); tablet && left > 0; --left) {
    Describe(*tablet, response.add_desc());
    tablet = TableStore::Next(*tablet);
  }
  response.set_version(table.schema.version);
  response.set_numtotaltablets(table.tablets.size());
}

void TabletStat(Call& call, const TabletStatRequest& request, TabletStatResponse& response) {
  const Tablet& tablet = call.cluster.tables.ReachTablet(call, request.tablet(), false).tablet;
  SpaceUsage& usage = *response.mutable_usage();
  // Rounds up: no bytes make 0 blocks, and one byte more than a block makes 2.
  const int64_t blocks = static_cast<int64_t>((tablet.rows.bytes() + kBlockSize - 1) / kBlockSize);
  usage.set_numlogicalblocks(blocks);
  usage.set_numphysicalblocks(blocks);
  usage.set_numrows(static_cast<int64_t>(tablet.rows.count()));
  usage.set_numrowswithdelete(0);
  usage.set_numremoteblocks(0);
  usage.set_numspills(0);
  usage.set_numsegments(0);
}

// Only checks the version. A tablet points to its table and has no schema copy to update, so with
// the table at version 5 the versions up to 5 succeed and 6 fails.
void SchemaRefresh(Call& call, const SchemaRefreshRequest& request, SchemaRefreshResponse&) {
  Require(request.has_vn(), "a schema version");
  const Table& table = call.cluster.tables.ReachTablet(call, request.tablet(), true).table;
  // A tablet cannot take up a schema that its table does not have yet.
  FailIf(request.vn() > table.schema.version, EINVAL);
}

void TabletSplit(Call& call, const TabletSplitRequest& request, TabletSplitResponse& response) {
  Place place = ReachTabletToChange(call, request.tablet());
  Tablet& tablet = place.tablet;
  // A key from the client is not checked here; Split refuses one outside the tablet or equal to
  // its start.
  std::string key = request.splitkey();
  if (!request.has_splitkey()) {
    // The middle row, when there are rows on both sides of it.
    const std::optional<std::string> middle = tablet.rows.MiddleKey();
    // A split at the start would leave the left tablet without keys. The flag tells this apart
    // from a bad key, which fails with the same EINVAL.
    if (!middle || *middle == tablet.start) {
      response.set_regiontoosmall(true);
      throw Failure(EINVAL);
    }
    key = *middle;
  }
  call.cluster.tables.Split(tablet, key);
}

void TabletCompact(Call& call, const TabletCompactRequest& request, TabletCompactResponse&) {
  const Tablet& tablet = ReachTabletToChange(call, request.tablet()).tablet;
  FailIf(request.has_startkey() && !request.startkey().empty() && !tablet.Holds(request.startkey()),
         ERANGE);
  // Rows are kept merged, so that there is nothing to compact.
}

void TabletMerge(Call& call, const TabletMergeRequest& request, TabletMergeResponse&) {
  Tablet& tablet = ReachTabletToChange(call, request.tablet()).tablet;
  // The last tablet merges with the one before it.
  Tablet* first = TableStore::Next(tablet) ? &tablet : TableStore::Previous(tablet);
  FailIf(!first, EINVAL);
  // The first of the pair survives. When the last tablet was named, its own fid is the one that
  // answers ESTALE afterwards.
  call.cluster.tables.MergeWithNext(*first);
}

}  // namespace

// The last five calls let bulk imports, conditional changes, replicas and rows add their
// procedures to the same service.
void AddTableProcedures(Service& service) {
  service.Add(TabletStatProc, TabletStat);
  service.Add(SchemaRefreshProc, SchemaRefresh);
  service.Add(TableCreateProc, TableCreate);
  service.Add(TabletLookupProc, TabletLookup);
  service.Add(GetTableSchemaProc, GetTableSchema);
  service.Add(AttrModifyProc, AttrModify);
  service.Add(ColumnFamilyCreateProc, ColumnFamilyCreate);
  service.Add(ColumnFamilyModifyProc, ColumnFamilyModify);
  service.Add(ColumnFamilyDeleteProc, ColumnFamilyDelete);
  service.Add(ColumnFamilyScanProc, ColumnFamilyScan);
  service.Add(TabletSplitProc, TabletSplit);
  service.Add(TabletCraftProc, TabletCraft);
  service.Add(TabletCompactProc, TabletCompact);
  service.Add(TabletMergeProc, TabletMerge);

  service.Add(JsonUpdateAndGetProc, NotBuilt<UpdateAndGetRequest, UpdateAndGetResponse>);

  AddBulkImportProcedures(service);
  AddConditionalProcedures(service);
  AddReplicaProcedures(service);
  AddTableRowProcedures(service);
  streams::AddConditionalPutProcedures(service);
}

}  // namespace vesk::fs::standin::tables
