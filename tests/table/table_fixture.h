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
#include "table/tablet_entry.h"

namespace vesk::fs {

inline void PrintTo(const Fid& fid, std::ostream* out) { *out << fid.ToString(); }

constexpr test::Procedure TableCall(DBProg id) {
  return {ProgramId::DBServer, static_cast<uint16_t>(id)};
}

// One row of a put, as a client encodes it: the key, then each family's token bytes.
struct PutRow {
  std::string key;
  std::vector<std::pair<int32_t, std::string>> families;
};

// The check word of a row: its bytes taken as little-endian 32-bit words, XORed together.
inline uint32_t CheckWord(std::string_view bytes) {
  uint32_t word = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    word ^= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * (i % 4));
  }
  return word;
}

inline std::string Le(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// One column with one value: the map token and the name, then the flagged binary with its time.
inline std::string Cell(std::string_view column, int64_t time, std::string_view value) {
  return "\x84" + Le(column.size(), 2) + std::string(column) + static_cast<char>(0x90) +
         Le(time, 8) + Le(value.size(), 1) + std::string(value);
}

// Describes the rows in the request, and returns their bytes.
inline std::string AddRows(const std::vector<PutRow>& rows, PutRequest* request) {
  std::string data;
  for (const PutRow& row : rows) {
    CompressedRow* described = request->add_compressedrows();
    std::string bytes = row.key;
    for (const auto& [id, family] : row.families) {
      FamilyValueIndex* index = described->add_families();
      index->set_id(id);
      index->set_length(family.size());
      bytes += family;
    }
    described->set_compressedkeylength(row.key.size());
    described->set_keylength(row.key.size());
    described->set_payloadlength(bytes.size());
    described->set_crc(CheckWord(bytes));
    data += bytes;
  }
  return data;
}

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
