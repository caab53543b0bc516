#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/program_id.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "fileserver.pb.h"
#include "location/settings.h"
#include "support/fake_clock.h"
#include "support/row_bytes.h"
#include "table/tablet_entry.h"

namespace vesk::fs {

inline void PrintTo(const Fid& fid, std::ostream* out) { *out << fid.ToString(); }

constexpr test::Procedure TableCall(DBProg id) {
  return {ProgramId::DBServer, static_cast<uint16_t>(id)};
}

using test::AddRows;
using test::Cell;
using test::CheckWord;
using test::Le;
using test::PutRow;

// A stand-in cluster with one client, and tables opened as plain inodes. Back-offs take no time.
class TableTest : public testing::Test {
 protected:
  explicit TableTest(const test::ClusterOptions& options = {.secure = false},
                     bool hardMount = false)
      : cluster_(options), client_(Connect(hardMount)) {}

  std::unique_ptr<TulmClient> Connect(bool hardMount = false) {
    DisableHardMount(!hardMount);
    const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
    int err = 0;
    auto client = TulmClient::GetClient({.clusterName = "c1", .ips = radis}, &err);
    if (client == nullptr) throw std::runtime_error(STRERROR(err));
    return client;
  }

  // Families 1 ("cf") and 2 ("cg").
  InodeRef MakeTable(const std::string& path, std::vector<std::string> splitKeys = {},
                     const test::Attributes& attributes = {}) {
    cluster_.MakeTable(
        path, {.splitKeys = std::move(splitKeys), .families = {{.name = "cf"}, {.name = "cg"}}},
        attributes);
    return OpenInode(path);
  }

  InodeRef OpenInode(const std::string& path) {
    InodeRef inode;
    if (int err = client_->Open(path, &inode, /*failIfNotRegular=*/false)) {
      throw std::runtime_error(STRERROR(err));
    }
    inode->setName(path);
    return inode;
  }

  TabletEntry TabletOf(Inode& table, std::string_view key) {
    TabletEntry te;
    EXPECT_EQ(table.GetTabletEntry(*client_, key, &te), 0) << key;
    return te;
  }

  size_t Lookups() const { return cluster_.Count(TableCall(TabletLookupProc)); }

  // Keys of the rows as the servers hold them, in key order.
  std::vector<std::string> StoredKeys(const std::string& path) const {
    std::vector<std::string> keys;
    for (const auto& row : cluster_.RowsOf(path)) keys.push_back(row.at(0));
    return keys;
  }

  // Puts the rows into the tablet that holds the first, which must hold them all.
  int Put(Inode& table, const std::vector<PutRow>& rows, PutResponse* response = nullptr) {
    PutRequest request;
    request.set_schemaversion(1);  // Any version is served; an old one is only flagged.
    // As the put buffers do: the call sends the credentials that it is given.
    EXPECT_EQ(client_->AddCredentials(request.mutable_creds()), 0);
    const std::string data = AddRows(rows, &request);
    const iovec payload = {const_cast<char*>(data.data()), data.size()};
    PutResponse ignored;
    return client_->DBPutRPC(table, TabletOf(table, rows.front().key).fid, &request,
                             response != nullptr ? response : &ignored, {&payload, 1});
  }

  test::FakeClock clock_;
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
};

// ---- Opening, creation and administration ----

inline constexpr test::Procedure kTableCreate = TableCall(TableCreateProc);
inline constexpr test::Procedure kTabletCraft = TableCall(TabletCraftProc);
inline constexpr test::Procedure kTabletLookup = TableCall(TabletLookupProc);
inline constexpr test::Procedure kSchemaRefresh = TableCall(SchemaRefreshProc);
inline constexpr test::Procedure kFamilyScan = TableCall(ColumnFamilyScanProc);
inline constexpr test::Procedure kFamilyCreate = TableCall(ColumnFamilyCreateProc);
inline constexpr test::Procedure kTableSchema = TableCall(GetTableSchemaProc);
inline constexpr test::Procedure kAttrModify = TableCall(AttrModifyProc);
inline constexpr test::Procedure kTabletSplit = TableCall(TabletSplitProc);
inline constexpr test::Procedure kTabletCompact = TableCall(TabletCompactProc);
inline constexpr test::Procedure kAnyTableCall{ProgramId::DBServer, test::Procedure::kAny};
inline constexpr test::Procedure kDirConnect{DirConnectProc};

// Tables opened as tables, with their schema, on a cluster that is secure when the run says so.
class AdminTest : public TableTest {
 protected:
  AdminTest() : TableTest({}) {}

  InodeRef OpenTable(std::string_view path) {
    InodeRef table;
    if (int err = client_->OpenTable(path, &table)) throw std::runtime_error(STRERROR(err));
    return table;
  }

  // As the server lists it now.
  ColumnFamilyScanResponse Listing(const Fid& table) {
    ColumnFamilyScanResponse listing;
    EXPECT_EQ(client_->ListColumnFamily(table, false, &listing), 0);
    return listing;
  }

  const Fid root_ = cluster_.VolumeNamed().root;
};

}  // namespace vesk::fs
