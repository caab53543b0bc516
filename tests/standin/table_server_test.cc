// The stand-in's table server on the wire: tables, schemas and tablets, by bare calls through the
// transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_replication.pb.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "fileserver.pb.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

// Fills in the sub-message that a request's mutable_ accessor hands over, which also marks that
// field as present. FidIn reads the same three parts back, so a fid from a reply compares equal to
// the one the cluster reports.
void SetFid(const Fid& fid, FidMsg* message) {
  message->set_cid(fid.cid);
  message->set_cinum(fid.cinum);
  message->set_uniq(fid.uniq);
}

Fid FidIn(const FidMsg& message) { return {message.cid(), message.cinum(), message.uniq()}; }

// Pairs a table server procedure with its program number. The cast narrows the enum to the 16-bit
// id that Procedure holds.
constexpr Procedure Table(DBProg id) { return {ProgramId::DBServer, static_cast<uint16_t>(id)}; }

// Each test gets a fixture, and so a cluster, of its own. CallAbout picks the master by the fid's
// container and hands over to Call, which does the sending; Lookup and SchemaVersionOf also check
// the status, while StatOf returns it because its callers expect errors such as ESTALE.
class TableServerTest : public testing::Test {
 protected:
  // The cluster is a member, so it is up before the transport is initialized here. EXPECT is used
  // because the ASSERT macros return from the function and cannot be used in a constructor.
  TableServerTest() : cluster_({.secure = false}) { EXPECT_GE(RpcThr::Initialize(0), 0); }

  // The transport's error, or else the reply's status.
  template <typename Request, typename Response>
  int Call(const ClusterServer& server, Procedure procedure, Request request, Response* response,
           const BulkData& data = {}) {
    // Root credentials are added only when the request has none, so a test that sets its own, such
    // as uid 7 below, sends them unchanged. The request is taken by value, so the addition never
    // shows in the caller's copy. Any Request type used here must have a creds field.
    if (!request.has_creds()) {
      request.mutable_creds()->set_uid(0);
      request.mutable_creds()->add_gids(0);
    }
    const uint32_t ip = server.ip();
    RpcBinding* binding = RpcBinding::GetBindingTo({&ip, 1}, server.port(), {});
    const int err =
        RpcThr::SendRequest(binding, procedure.program, procedure.id, request, response, data);
    // The reply's status is read only once the transport has succeeded. Both kinds of error share
    // one int, so 0 means that the call arrived and was also accepted.
    return err != 0 ? err : response->status();
  }

  // To the master of the container that holds `fid`.
  template <typename Request, typename Response>
  int CallAbout(const Fid& fid, DBProg procedure, const Request& request, Response* response) {
    // The master is looked up anew for each call, from the container id alone. A fid whose table
    // or tablet is gone can therefore still be sent, and the server's own answer, such as ESTALE,
    // comes back.
    return Call(cluster_.MasterOf(fid.cid), Table(procedure), request, response);
  }

  // The name is left out on purpose for callers to add: a table made without a directory entry
  // needs none, and another test checks that a plain creation without one is refused.
  static TableCreateRequest Creation(const Fid& parent) {
    TableCreateRequest request;
    SetFid(parent, request.mutable_parent());
    request.mutable_sattr()->set_mode(0644);
    request.mutable_sattr()->set_uid(0);
    request.mutable_sattr()->set_gid(0);
    return request;
  }

  TabletLookupResponse Lookup(const Fid& table, const std::string& key, uint32_t numfids = 0) {
    TabletLookupRequest request;
    SetFid(table, request.mutable_table());
    request.set_key(key);
    // Zero means that the field stays absent, not that a zero is sent; the server then answers
    // with a single tablet.
    if (numfids != 0) request.set_numfids(numfids);
    TabletLookupResponse response;
    EXPECT_EQ(CallAbout(table, TabletLookupProc, request, &response), 0);
    return response;
  }

  // The status of a call about one tablet.
  int StatOf(const Fid& tablet, const ClusterServer* server = nullptr) {
    // Without `server` the call goes to the master of the tablet's container. Naming one lets a
    // test ask a server that does not hold the container, or one that holds it while it has no
    // master.
    TabletStatRequest request;
    SetFid(tablet, request.mutable_tablet());
    TabletStatResponse response;
    return Call(server ? *server : cluster_.MasterOf(tablet.cid), Table(TabletStatProc), request,
                &response);
  }

  uint64_t SchemaVersionOf(const Fid& table) {
    GetTableSchemaRequest request;
    SetFid(table, request.mutable_table());
    GetTableSchemaResponse response;
    EXPECT_EQ(CallAbout(table, GetTableSchemaProc, request, &response), 0);
    return response.version();
  }

  Cluster cluster_;
};

TEST_F(TableServerTest, MakesATableInOneCallOrTabletByTablet) {
  TableCreateRequest whole = Creation(cluster_.MakeDirectory("/d"));
  whole.set_name("one");
  TableCreateResponse made;
  ASSERT_EQ(CallAbout(cluster_.FidOf("/d"), TableCreateProc, whole, &made), 0);
  EXPECT_EQ(FidIn(made.child()), cluster_.FidOf("/d/one"));
  const std::vector<Tablet> one = cluster_.TabletsOf("/d/one");
  // With no split keys the table is one tablet, and its empty start and end stand for no bound on
  // either side.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].fid, FidIn(made.tablet()));
  EXPECT_EQ(one[0].start, "");
  EXPECT_EQ(one[0].end, "");
  EXPECT_EQ(CallAbout(cluster_.FidOf("/d"), TableCreateProc, whole, &made), EEXIST);

  // What the client does for split keys "g" and "p".
  TableCreateRequest first = Creation(cluster_.FidOf("/d"));
  // The table is created without an entry in the directory, so it needs no name yet. Its first
  // tablet covers the keys before "g", and the rest are added one at a time below.
  first.set_skipdirconnect(true);
  first.set_endkeyforinitialtablet("g");
  ASSERT_EQ(CallAbout(cluster_.FidOf("/d"), TableCreateProc, first, &made), 0);
  const Fid table = FidIn(made.child());
  // Container of the last tablet accepted so far. A craft request has to name it, as well as start
  // where that tablet ends.
  uint32_t prevCid = made.tablet().cid();
  // The rows run in order against one growing table. At first it ends at "g", so a start of "p"
  // leaves a gap and is refused. "g" to "p" fails with the wrong previous container and passes
  // with the right one. "p" with no end then closes the table, after which a start of "q" has
  // nothing to follow.
  const struct {
    std::string start, end;
    bool correctPrevious;
    int status;
  } crafts[] = {
      {"p", "", true, EINVAL},  // Not next to the last tablet.
      {"g", "p", false, EINVAL}, {"g", "p", true, 0},
      {"p", "", true, 0},        {"q", "", true, EINVAL},  // After the end of the table.
  };
  for (const auto& [start, end, correctPrevious, status] : crafts) {
    SCOPED_TRACE(start);
    TabletCraftRequest craft;
    SetFid(table, craft.mutable_table());
    craft.set_startkey(start);
    // An empty end is left unset, which makes the tablet reach to the end of the table.
    if (!end.empty()) craft.set_endkey(end);
    craft.set_prevcid(correctPrevious ? prevCid : prevCid + 1);
    TabletCraftResponse crafted;
    ASSERT_EQ(CallAbout(table, TabletCraftProc, craft, &crafted), status);
    // Moves on only after an accepted craft, since a refused one adds no tablet and the next row
    // must still name the old container.
    if (status == 0) prevCid = crafted.tablet().cid();
  }
  // Gives the finished table its name in the directory. It comes after the crafts, so the path
  // leads to a table that already has all three tablets.
  DirConnectRequest connect;
  SetFid(cluster_.FidOf("/d"), connect.mutable_parent());
  SetFid(table, connect.mutable_child());
  connect.set_name("split");
  connect.mutable_creds()->set_uid(0);
  connect.mutable_creds()->add_gids(0);
  DirConnectResponse connected;
  ASSERT_EQ(Call(cluster_.MasterOf("/d"), DirConnectProc, connect, &connected), 0);

  const std::vector<Tablet> tablets = cluster_.TabletsOf("/d/split");
  ASSERT_EQ(tablets.size(), 3u);
  std::vector<std::string> bounds;
  // Starts and ends are laid out in one row, so that an end equal to the next start ("g", "g")
  // shows that there is neither gap nor overlap.
  for (const Tablet& tablet : tablets) bounds.insert(bounds.end(), {tablet.start, tablet.end});
  EXPECT_THAT(bounds, ElementsAre("", "g", "g", "p", "p", ""));
  // The first tablet has no predecessor and records 0; the later ones record the container of the
  // tablet before them, which is the value the crafts sent.
  EXPECT_EQ(tablets[0].prevCid, 0u);
  EXPECT_EQ(tablets[1].prevCid, tablets[0].fid.cid);
  EXPECT_EQ(tablets[2].prevCid, tablets[1].fid.cid);
  EXPECT_NE(cluster_.MasterOf(tablets[0].fid.cid), cluster_.MasterOf(tablets[1].fid.cid));
}

TEST_F(TableServerTest, ListsAHundredAndTwentyTabletsInPagesOfFifty) {
  TableOptions options;
  // The 119 split keys are two bytes long, 0x80 and then 1 to 119, already in ascending order.
  // They make 120 tablets, and the tablet at index k, from 1 on, starts at the key whose second
  // byte is k.
  for (int i = 1; i < 120; ++i) options.splitKeys.push_back(std::string(1, '\x80') + char(i));
  const Fid table = cluster_.MakeTable("/t", options);
  std::vector<size_t> pages;
  std::string key;
  std::vector<std::string> starts;
  for (;;) {
    // An empty key finds the first tablet. The first page holds tablets 0 to 49 and ends at the
    // key with second byte 50, which is where tablet 50 starts. Ends are exclusive, so asking
    // again with that key neither repeats nor skips a tablet.
    const TabletLookupResponse page = Lookup(table, key, 50);
    EXPECT_EQ(page.numtotaltablets(), 120u);
    pages.push_back(page.desc_size());
    for (const TabletDesc& desc : page.desc()) starts.push_back(desc.startkey());
    // The last tablet of the table has an empty end key, and that ends the loop. Sent as the next
    // key, it would start the listing over.
    key = page.desc(page.desc_size() - 1).endkey();
    if (key.empty()) break;
  }
  EXPECT_THAT(pages, ElementsAre(50, 50, 20));
  ASSERT_EQ(starts.size(), 120u);
  EXPECT_EQ(starts[0], "");
  EXPECT_EQ(starts[119], options.splitKeys[118]);

  // One tablet when the client asks for none in particular; the one after it with lookupNext.
  const TabletLookupResponse one = Lookup(table, "\x80\x05\x01");
  ASSERT_EQ(one.desc_size(), 1);
  // The key 80 05 01 sorts after 80 05 and before 80 06, so it falls inside the tablet that starts
  // at 80 05.
  EXPECT_EQ(one.desc(0).startkey(), "\x80\x05");
  TabletLookupRequest next;
  SetFid(table, next.mutable_table());
  next.set_key("\x80\x05\x01");
  // With this flag the same key yields the tablet after the one that holds it, here the one
  // starting at 80 06.
  next.set_lookupnext(true);
  TabletLookupResponse following;
  ASSERT_EQ(CallAbout(table, TabletLookupProc, next, &following), 0);
  EXPECT_EQ(following.desc(0).startkey(), "\x80\x06");
}

TEST_F(TableServerTest, EveryChangeOfTheSchemaRaisesItsVersion) {
  const Fid table = cluster_.MakeTable("/t", {.families = {{.name = "a"}}});
  const Fid file = cluster_.MakeTable("/other");
  // Baseline for the loop below, which checks each step against the version left by the step
  // before. The second table is never changed, so its version at the end shows that versions are
  // counted per table.
  uint64_t version = SchemaVersionOf(table);
  SchemaFamily settings;
  settings.set_name("b");
  settings.set_maxversions(3);
  // Carries only a new name and a ttl. The final check still finds maxversions at 3, so a
  // modification changes the settings it names and keeps the others.
  ColumnFamilyAttr renamed;
  renamed.mutable_schfamily()->set_name("c");
  renamed.mutable_schfamily()->set_ttl(60);
  TableAttr json;
  json.set_json(true);
  TableAttr bulkLoad;
  bulkLoad.set_bulkload(true);
  TableReplicaDesc replica;
  replica.set_clustername("far");
  replica.set_tablepath("/t2");
  TableUpstreamDesc upstream;
  upstream.set_clustername("near");
  upstream.set_tablepath("/t0");

  const auto create = [&](const SchemaFamily& family) {
    ColumnFamilyCreateRequest request;
    SetFid(table, request.mutable_table());
    *request.mutable_schfamily() = family;
    // The table is not a document table, and the creation is expected to succeed with this path
    // set.
    request.mutable_cfattr()->set_jsonfamilypath("ignored");
    ColumnFamilyCreateResponse response;
    return CallAbout(table, ColumnFamilyCreateProc, request, &response);
  };
  const auto modify = [&](const std::string& name, const ColumnFamilyAttr& changes) {
    ColumnFamilyModifyRequest request;
    SetFid(table, request.mutable_table());
    // The family is found by its current name, while a new name travels inside the changes.
    request.set_cfname(name);
    *request.mutable_cfattr() = changes;
    ColumnFamilyModifyResponse response;
    return CallAbout(table, ColumnFamilyModifyProc, request, &response);
  };
  const auto remove = [&](const std::string& name) {
    ColumnFamilyDeleteRequest request;
    SetFid(table, request.mutable_table());
    request.set_cfname(name);
    ColumnFamilyDeleteResponse response;
    return CallAbout(table, ColumnFamilyDeleteProc, request, &response);
  };
  const auto modifyTable = [&](const TableAttr& attr) {
    AttrModifyRequest request;
    SetFid(table, request.mutable_table());
    *request.mutable_attr() = attr;
    AttrModifyResponse response;
    const int status = CallAbout(table, AttrModifyProc, request, &response);
    // The version in the reply is compared with one fetched by a separate call, and only on
    // success, as a refused change reports no new version to compare.
    if (status == 0) {
      EXPECT_EQ(response.vn(), SchemaVersionOf(table));
    }
    return status;
  };
  const auto addReplica = [&] {
    TableReplicaAddRequest request;
    SetFid(table, request.mutable_tablefid());
    *request.mutable_desc() = replica;
    TableReplicaAddResponse response;
    const int status = CallAbout(table, TableReplicaAddProc, request, &response);
    if (status == 0) {
      EXPECT_EQ(response.schemavn(), SchemaVersionOf(table));
    }
    return status;
  };
  const auto addUpstream = [&] {
    TableUpstreamAddRequest request;
    SetFid(table, request.mutable_tablefid());
    *request.mutable_desc() = upstream;
    TableUpstreamAddResponse response;
    return CallAbout(table, TableUpstreamAddProc, request, &response);
  };
  // The order matters: b must exist before it is renamed, the rename makes the second modification
  // miss, and the repeated steps rely on the first having worked. std::function lets lambdas of
  // different types share one column.
  const struct {
    const char* change;
    std::function<int()> make;
    int status;
  } changes[] = {
      {"create b", [&] { return create(settings); }, 0},
      {"create b again", [&] { return create(settings); }, EEXIST},
      {"rename b to c", [&] { return modify("b", renamed); }, 0},
      {"modify the missing b", [&] { return modify("b", renamed); }, ENOENT},
      {"delete a", [&] { return remove("a"); }, 0},
      {"delete a again", [&] { return remove("a"); }, ENOENT},
      {"turn into a document table", [&] { return modifyTable(json); }, EOPNOTSUPP},
      {"set bulk load", [&] { return modifyTable(bulkLoad); }, 0},
      {"add a replica", addReplica, 0},
      {"add it again", addReplica, EEXIST},
      {"add an upstream source", addUpstream, 0},
  };
  for (const auto& [change, make, status] : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ(make(), status);
    const uint64_t now = SchemaVersionOf(table);
    // An accepted change adds exactly one and a refused one adds nothing. Six of the eleven steps
    // are accepted, so the version ends six above the baseline.
    EXPECT_EQ(now, status == 0 ? version + 1 : version);
    version = now;
  }
  EXPECT_EQ(SchemaVersionOf(file), 1u);

  // The lists and attributes are asked for by flag; SchemaVersionOf sets none of these and reads
  // just the version.
  GetTableSchemaRequest request;
  SetFid(table, request.mutable_table());
  request.set_wantcfs(true);
  request.set_wantattr(true);
  request.set_wantreplicas(true);
  request.set_wantupstreams(true);
  GetTableSchemaResponse schema;
  ASSERT_EQ(CallAbout(table, GetTableSchemaProc, request, &schema), 0);
  EXPECT_EQ(schema.version(), version);
  ASSERT_EQ(schema.sflist_size(), 1);
  // Family b was created second, after a, and got id 2. Neither its renaming to c nor the deletion
  // of a changes that id.
  EXPECT_EQ(schema.sflist(0).id(), 2);
  EXPECT_EQ(schema.sflist(0).name(), "c");
  EXPECT_EQ(schema.sflist(0).maxversions(), 3);
  EXPECT_EQ(schema.sflist(0).ttl(), 60);
  EXPECT_TRUE(schema.attr().bulkload());
  EXPECT_FALSE(schema.attr().json());
  ASSERT_EQ(schema.replicas_size(), 1);
  EXPECT_EQ(schema.replicas(0).clustername(), "far");
  ASSERT_EQ(schema.upstreams_size(), 1);
  EXPECT_EQ(schema.upstreams(0).tablepath(), "/t0");

  ColumnFamilyScanRequest scan;
  SetFid(table, scan.mutable_table());
  ColumnFamilyScanResponse families;
  ASSERT_EQ(CallAbout(table, ColumnFamilyScanProc, scan, &families), 0);
  EXPECT_EQ(families.version(), version);
  ASSERT_EQ(families.cfattrlist_size(), 1);
  EXPECT_EQ(families.cfattrlist(0).schfamily().name(), "c");
}

TEST_F(TableServerTest, ATableHasAtMostSixtyFourFamilies) {
  TableOptions options;
  // Starting with 63 leaves room for exactly one more: the 64th is accepted and the 65th gets
  // E2BIG. The same request is reused with just the name replaced.
  for (int i = 0; i < 63; ++i) options.families.push_back({.name = "f" + std::to_string(i)});
  const Fid table = cluster_.MakeTable("/t", options);
  ColumnFamilyCreateRequest request;
  SetFid(table, request.mutable_table());
  ColumnFamilyCreateResponse response;
  request.mutable_schfamily()->set_name("last");
  EXPECT_EQ(CallAbout(table, ColumnFamilyCreateProc, request, &response), 0);
  request.mutable_schfamily()->set_name("one too many");
  EXPECT_EQ(CallAbout(table, ColumnFamilyCreateProc, request, &response), E2BIG);
}

TEST_F(TableServerTest, ADocumentTableKeepsTheFieldOfEachFamily) {
  const Fid table = cluster_.MakeTable("/t", {.json = true, .families = {{.name = "address"}}});
  ColumnFamilyScanRequest scan;
  SetFid(table, scan.mutable_table());
  ColumnFamilyScanResponse families;
  ASSERT_EQ(CallAbout(table, ColumnFamilyScanProc, scan, &families), 0);
  // One family was asked for but two are listed, since a document table also has a "default"
  // family. That one has an empty path, and the named family takes its own name as its path.
  ASSERT_EQ(families.cfattrlist_size(), 2);
  EXPECT_EQ(families.cfattrlist(0).schfamily().name(), "default");
  EXPECT_EQ(families.cfattrlist(0).jsonfamilypath(), "");
  EXPECT_EQ(families.cfattrlist(1).schfamily().id(), 2);
  EXPECT_EQ(families.cfattrlist(1).jsonfamilypath(), "address");

  ColumnFamilyCreateRequest request;
  SetFid(table, request.mutable_table());
  // The name is new but the path is already held by the family "address", so EEXIST here comes
  // from the path.
  request.mutable_schfamily()->set_name("again");
  request.mutable_cfattr()->set_jsonfamilypath("address");
  ColumnFamilyCreateResponse response;
  EXPECT_EQ(CallAbout(table, ColumnFamilyCreateProc, request, &response), EEXIST);
  ColumnFamilyDeleteRequest removal;
  SetFid(table, removal.mutable_table());
  removal.set_cfname("default");
  ColumnFamilyDeleteResponse removed;
  EXPECT_EQ(CallAbout(table, ColumnFamilyDeleteProc, removal, &removed), EPERM);
}

TEST_F(TableServerTest, SplitsAndMergesMoveTheBoundsOfTablets) {
  const Fid table = cluster_.MakeTable("/t", {.splitKeys = {"m"}});
  const Tablet made = cluster_.SplitTablet("/t", "f");
  // The tablets were up to "m" and from "m" on. Splitting the first at "f" returns its upper half,
  // "f" to "m", as a new tablet; the lower half now ends at "f", and the tablet from "m" on names
  // the new one's container as its previous.
  EXPECT_EQ(made.start, "f");
  EXPECT_EQ(made.end, "m");
  EXPECT_EQ(Lookup(table, "g").desc(0).fid().cinum(), made.fid.cinum);
  EXPECT_EQ(Lookup(table, "a").desc(0).endkey(), "f");
  EXPECT_EQ(cluster_.TabletsOf("/t")[2].prevCid, made.fid.cid);

  // By the procedures that clients send.
  const Fid last = cluster_.TabletsOf("/t")[2].fid;
  // No split key is given and the test has written no rows, so the split is refused. The reply
  // still carries its regiontoosmall flag beside the EINVAL status.
  TabletSplitRequest split;
  SetFid(last, split.mutable_tablet());
  TabletSplitResponse refused;
  EXPECT_EQ(CallAbout(last, TabletSplitProc, split, &refused), EINVAL);
  EXPECT_TRUE(refused.regiontoosmall());
  // An explicit key makes the split possible even without rows: the last tablet becomes "m" to "t"
  // and "t" to the end, four tablets in all.
  split.set_splitkey("t");
  TabletSplitResponse splitted;
  ASSERT_EQ(CallAbout(last, TabletSplitProc, split, &splitted), 0);
  EXPECT_EQ(Lookup(table, "u").desc(0).startkey(), "t");

  // Merging joins the named tablet with the one after it: "f" to "m" and "m" to "t" become "f" to
  // "t". The named tablet keeps its fid, the absorbed one turns stale, and three tablets are left.
  TabletMergeRequest merge;
  SetFid(made.fid, merge.mutable_tablet());
  TabletMergeResponse merged;
  ASSERT_EQ(CallAbout(made.fid, TabletMergeProc, merge, &merged), 0);
  const TabletLookupResponse after = Lookup(table, "g");
  EXPECT_EQ(after.desc(0).startkey(), "f");
  EXPECT_EQ(after.desc(0).endkey(), "t");
  EXPECT_EQ(StatOf(made.fid), 0);
  EXPECT_EQ(StatOf(last), ESTALE);
  EXPECT_EQ(cluster_.TabletsOf("/t").size(), 3u);

  // Moving a tablet to another container gives it a new fid. The old one turns stale, and a lookup
  // of a key in its range finds the new one.
  const Tablet moved = cluster_.MoveTablet("/t", "g", cluster_.TabletsOf("/t")[0].fid.cid);
  EXPECT_EQ(StatOf(made.fid), ESTALE);
  EXPECT_EQ(StatOf(moved.fid), 0);
  EXPECT_EQ(Lookup(table, "g").desc(0).fid().cinum(), moved.fid.cinum);
}

TEST_F(TableServerTest, ATableMadeAgainLeavesEveryOldFidStale) {
  const Fid table = cluster_.MakeTable("/t", {.splitKeys = {"k"}, .families = {{.name = "a"}}});
  const Fid tablet = cluster_.TabletsOf("/t")[1].fid;
  // The path stays but the table gets a new fid. Old table and tablet fids are then tried through
  // several procedures, and each must answer ESTALE rather than reach the new table.
  const Fid again = cluster_.RecreateTable("/t");
  EXPECT_NE(again, table);
  EXPECT_EQ(StatOf(tablet), ESTALE);
  TabletLookupRequest lookup;
  SetFid(table, lookup.mutable_table());
  TabletLookupResponse found;
  EXPECT_EQ(CallAbout(table, TabletLookupProc, lookup, &found), ESTALE);
  GetTableSchemaRequest schema;
  SetFid(table, schema.mutable_table());
  GetTableSchemaResponse described;
  EXPECT_EQ(CallAbout(table, GetTableSchemaProc, schema, &described), ESTALE);
  SchemaRefreshRequest refresh;
  SetFid(tablet, refresh.mutable_tablet());
  refresh.set_vn(1);
  SchemaRefreshResponse refreshed;
  EXPECT_EQ(CallAbout(tablet, SchemaRefreshProc, refresh, &refreshed), ESTALE);

  const std::vector<Tablet> tablets = cluster_.TabletsOf("/t");
  ASSERT_EQ(tablets.size(), 2u);
  EXPECT_EQ(tablets[1].start, "k");
  EXPECT_EQ(StatOf(tablets[1].fid), 0);
  // The same request now names the new table. The split at "k" and the family "a" carried over,
  // though the fids did not.
  SetFid(again, schema.mutable_table());
  schema.set_wantcfs(true);
  ASSERT_EQ(CallAbout(again, GetTableSchemaProc, schema, &described), 0);
  EXPECT_EQ(described.sflist(0).name(), "a");
}

TEST_F(TableServerTest, OnlyTheServersOfATabletsContainerServeIt) {
  cluster_.MakeTable("/t");
  const Fid tablet = cluster_.TabletsOf("/t")[0].fid;
  // The container now lives on server 1 alone, so server 0 answers ENODEV for a tablet in it.
  cluster_.MoveContainer(tablet.cid, {1});
  EXPECT_EQ(StatOf(tablet, &cluster_.FileServer(0)), ENODEV);
  EXPECT_EQ(StatOf(tablet, &cluster_.FileServer(1)), 0);
  // Asks the container lookup service whether it lists a master, so that its view can be checked
  // along with the file server's.
  const auto hasMaster = [&] {
    radi::ContainerLookupRequest request;
    request.add_containerid(static_cast<int32_t>(tablet.cid));
    request.set_maxcontainers(1);
    radi::ContainerLookupResponse response;
    EXPECT_EQ(Call(cluster_.Radi(), radi::ContainerLookupProc, request, &response), 0);
    return response.containers(0).has_mserver();
  };
  EXPECT_TRUE(hasMaster());
  // Server 1 still holds the container but refuses with ESRCH while it has no master, unlike the
  // ENODEV of a server without the container. Undoing this makes the same fid work again.
  cluster_.SetWithoutMaster(tablet.cid);
  EXPECT_EQ(StatOf(tablet, &cluster_.FileServer(1)), ESRCH);
  EXPECT_FALSE(hasMaster());
  cluster_.SetWithoutMaster(tablet.cid, false);
  EXPECT_EQ(StatOf(tablet, &cluster_.FileServer(1)), 0);
}

TEST_F(TableServerTest, RefusesWhatNoClientSends) {
  const Fid directory = cluster_.MakeDirectory("/d");
  TableCreateRequest noMode = Creation(directory);
  noMode.set_name("t");
  // Only the mode is taken away; the owner and group remain, so the refusal is due to the mode.
  noMode.mutable_sattr()->clear_mode();
  TableCreateRequest noName = Creation(directory);
  TableCreateResponse created;
  EXPECT_EQ(CallAbout(directory, TableCreateProc, noMode, &created), EINVAL);
  EXPECT_EQ(CallAbout(directory, TableCreateProc, noName, &created), EINVAL);

  TabletLookupRequest lookup;  // No table.
  TabletLookupResponse found;
  // Without a table fid there is no container to route by, so the request goes straight to a file
  // server.
  EXPECT_EQ(Call(cluster_.FileServer(), Table(TabletLookupProc), lookup, &found), EINVAL);
  const Fid table = cluster_.MakeTable("/t");
  ColumnFamilyCreateRequest nameless;
  SetFid(table, nameless.mutable_table());
  ColumnFamilyCreateResponse response;
  EXPECT_EQ(CallAbout(table, ColumnFamilyCreateProc, nameless, &response), EINVAL);
}

TEST_F(TableServerTest, ARequestBuiltOnAnOlderSchemaIsToldSo) {
  const Fid table = cluster_.MakeTable("/t");
  const Fid tablet = cluster_.TabletsOf("/t")[0].fid;
  ColumnFamilyCreateRequest family;
  SetFid(table, family.mutable_table());
  family.mutable_schfamily()->set_name("f");
  ColumnFamilyCreateResponse created;
  ASSERT_EQ(CallAbout(table, ColumnFamilyCreateProc, family, &created), 0);
  // A new table starts at version 1, and the added family raises it to 2, so the loop below sends
  // one outdated version and the current one.
  ASSERT_EQ(SchemaVersionOf(table), 2u);
  for (const uint64_t version : {1, 2}) {
    SCOPED_TRACE(version);
    GetRequest get;
    SetFid(tablet, get.mutable_tablet());
    get.set_schemaversion(version);
    get.add_keys()->set_key("a");
    GetResponse got;
    ASSERT_EQ(CallAbout(tablet, GetProc, get, &got), 0);
    // An outdated version does not fail the request: status is 0 for both, and only the flag
    // differs, true for 1 and false for 2. The put behaves the same way, even with no rows in it.
    EXPECT_EQ(got.schemaversionold(), version < 2);
    PutRequest put;
    SetFid(tablet, put.mutable_tablet());
    put.set_schemaversion(version);
    PutResponse putted;
    ASSERT_EQ(CallAbout(tablet, PutProc, put, &putted), 0);
    EXPECT_EQ(putted.schemaversionold(), version < 2);
  }
}

TEST_F(TableServerTest, RecordsTheDataCredentialsAndOrderOfEachRequest) {
  // The comma operator makes the table before its tablets are looked up, which allows a single
  // const initialization.
  const Fid tablet = (cluster_.MakeTable("/t"), cluster_.TabletsOf("/t")[0].fid);
  // Drops what making the table has recorded, so that the count of three below covers just this
  // test's calls.
  cluster_.ForgetRequests();
  UpdateAndGetRequest request;
  SetFid(tablet, request.mutable_tablet());
  request.mutable_creds()->set_uid(7);
  request.mutable_creds()->add_gids(8);
  request.mutable_creds()->add_gids(9);
  std::string bytes = "\x01\x02payload";
  // Points into `bytes` without copying, so the string must stay unchanged until the call returns.
  // It travels beside the request message, not inside it.
  const iovec data = {bytes.data(), bytes.size()};
  UpdateAndGetResponse response;
  // Refused for want of a schema version, and recorded all the same.
  EXPECT_EQ(Call(cluster_.MasterOf(tablet.cid), Table(UpdateAndGetProc), request, &response,
                 {.request = {&data, 1}}),
            EINVAL);
  // Sends neither credentials nor data, so Call fills in uid 0, and the record must show that and
  // empty data rather than leftovers from the request before.
  TabletStatRequest stat;
  SetFid(tablet, stat.mutable_tablet());
  TabletStatResponse statted;
  EXPECT_EQ(Call(cluster_.MasterOf(tablet.cid), Table(TabletStatProc), stat, &statted), 0);
  PutRequest put;
  SetFid(tablet, put.mutable_tablet());
  put.set_schemaversion(1);
  put.set_isreplop(true);
  PutResponse putted;
  EXPECT_EQ(Call(cluster_.MasterOf(tablet.cid), Table(PutProc), put, &putted), 0);

  // Procedure 0 selects the whole program here: the three recorded requests are of three different
  // procedures. Their arrival numbers must be consecutive, which shows that the refused first
  // request took its place in the order too.
  const std::vector<Request> requests = cluster_.Requests(Procedure(ProgramId::DBServer, 0));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].data, bytes);
  EXPECT_EQ(requests[0].claimedUid, 7);
  EXPECT_THAT(requests[0].claimedGids, ElementsAre(8, 9));
  EXPECT_FALSE(requests[0].isReplOp);
  EXPECT_EQ(requests[1].data, "");
  EXPECT_EQ(requests[1].claimedUid, 0);
  EXPECT_EQ(requests[1].arrival, requests[0].arrival + 1);
  EXPECT_TRUE(requests[2].isReplOp);
  EXPECT_EQ(requests[2].arrival, requests[1].arrival + 1);
}

}  // namespace
}  // namespace vesk::fs::test
