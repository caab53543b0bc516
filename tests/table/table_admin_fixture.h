#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/program_id.h"
#include "base/string_printf.h"
#include "client/inode.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "fileserver.pb.h"
#include "support/fake_clock.h"
#include "table/table_state.h"
#include "table/tablet_entry.h"

namespace vesk::fs {

// GoogleTest calls this to show a Fid in a failed check.
inline void PrintTo(const Fid& fid, std::ostream* out) { *out << fid.ToString(); }

inline constexpr test::Procedure kTableCreate{ProgramId::DBServer, TableCreateProc};
inline constexpr test::Procedure kTabletCraft{ProgramId::DBServer, TabletCraftProc};
inline constexpr test::Procedure kTabletLookup{ProgramId::DBServer, TabletLookupProc};
inline constexpr test::Procedure kSchemaRefresh{ProgramId::DBServer, SchemaRefreshProc};
inline constexpr test::Procedure kFamilyScan{ProgramId::DBServer, ColumnFamilyScanProc};
inline constexpr test::Procedure kFamilyCreate{ProgramId::DBServer, ColumnFamilyCreateProc};
inline constexpr test::Procedure kTableSchema{ProgramId::DBServer, GetTableSchemaProc};
inline constexpr test::Procedure kAttrModify{ProgramId::DBServer, AttrModifyProc};
inline constexpr test::Procedure kTabletSplit{ProgramId::DBServer, TabletSplitProc};
inline constexpr test::Procedure kTabletCompact{ProgramId::DBServer, TabletCompactProc};
inline constexpr test::Procedure kAnyTableCall{ProgramId::DBServer, test::Procedure::kAny};
inline constexpr test::Procedure kDirConnect{DirConnectProc};

// A stand-in cluster with one client, for the opening, creation and administration of tables.
// Back-offs take no time.
class AdminTest : public testing::Test {
 protected:
  // Throws because it returns a value and also runs as the initializer of client_, where a fatal
  // GoogleTest assertion cannot be used. Tests call it again to get a second client.
  std::unique_ptr<TulmClient> Connect() {
    const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
    int err = 0;
    auto client = TulmClient::GetClient({.clusterName = "c1", .ips = radis}, &err);
    if (client == nullptr) throw std::runtime_error(STRERROR(err));
    return client;
  }

  InodeRef OpenTable(std::string_view path) {
    InodeRef table;
    if (int err = client_->OpenTable(path, &table)) throw std::runtime_error(STRERROR(err));
    return table;
  }

  // A failed lookup is recorded with its key but a Fid is still returned, so the result alone does
  // not show success.
  Fid TabletOf(Inode& table, std::string_view key) {
    TabletEntry te;
    EXPECT_EQ(table.GetTabletEntry(*client_, key, &te), 0) << key;
    return te.fid;
  }

  // As the server lists it now.
  ColumnFamilyScanResponse Listing(const Fid& table) {
    ColumnFamilyScanResponse listing;
    // Runs as a family scan, so it consumes an answer queued for kFamilyScan.
    EXPECT_EQ(client_->ListColumnFamily(table, false, &listing), 0);
    return listing;
  }

  // Declaration order matters: the clock and cluster exist before Connect runs for client_, and
  // the client is destroyed before them.
  test::FakeClock clock_;
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_ = Connect();
  const Fid root_ = cluster_.VolumeNamed().root;
};

}  // namespace vesk::fs
