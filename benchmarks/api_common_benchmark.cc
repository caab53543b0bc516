// The row API's common layer against the calls it makes: a scan of 100,000 rows decoded into C
// results against the scanner alone, and a get of 100 keys of one tablet against one get call of
// those keys, over the stand-in cluster.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/check.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "location/settings.h"
#include "support/c_scan.h"
#include "support/compare.h"
#include "support/row_bytes.h"
#include "support/standin_client.h"
#include "table/api_common.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/scanner.h"
#include "table/tablet_entry.h"

namespace vesk::fs::bench {
namespace {

using test::AddRows;
using test::Cell;

constexpr int kRows = 100'000;
constexpr int kRowsInPut = 1000;
constexpr int kBatch = 1024;  // Rows a scan asks for at a time.
constexpr int kGetKeys = 100;

std::string KeyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof(key), "row%06d", i);
  return key;
}

// A get that takes its reply and decodes nothing, to weigh the layer without the C results.
class KeyOnlyGet final : public ApiCommonGet {
 public:
  explicit KeyOnlyGet(const std::string& key) : key_(key) {}

  void setAllocator(uint64_t head) override { arenas = reinterpret_cast<Arena*>(head); }
  ApiCommonRowConstraint* getRowConstraint() override { return &model_.rowConstraint(); }
  void releaseRowConstraint(ApiCommonRowConstraint*) override {}
  FilterMsg* getFilterMsg() override { return nullptr; }
  void releaseFilterMsg(FilterMsg*) override {}
  StringRef* getKey() override { return &key_; }
  void releaseKey(StringRef*) override {}
  int setResult(const BatchedGetOp*, const GetResponse_Row&, bool, Arena*) override { return 0; }
  void setEnv(void*) override {}
  void* getEnv() override { return nullptr; }

  Arena* arenas = nullptr;

 private:
  StringRef key_;
  VeskCGet model_{nullptr, 0};  // Lends its constraint, as a C get's.
};

class Bench {
 public:
  Bench() : cluster_({.secure = false, .recordRequests = false}) {
    DisableHardMount(true);
    client_ = ConnectTo(cluster_);
    cluster_.MakeTable("/t", {.families = {{.name = "cf"}}});
    // As the bindings open tables: with their schema, whose version every row call states.
    VESK_CHECK(client_->OpenTable("/t", &table_) == 0);
    VESK_CHECK(table_->GetTabletEntry(*client_, "", &tablet_) == 0);
    // Rows of three small columns, as a C caller's rows often are.
    for (int first = 0; first < kRows; first += kRowsInPut) {
      std::vector<test::PutRow> rows;
      for (int i = first; i < first + kRowsInPut; ++i) {
        rows.push_back({KeyOf(i),
                        {{1, test::Column("a", {{1, "value-a"}}) +
                                 test::Column("b", {{1, "value-b"}}).substr(1) +
                                 test::Column("c", {{1, "value-c"}}).substr(1)}}});
      }
      PutRequest request;
      request.set_schemaversion(1);
      VESK_CHECK(client_->AddCredentials(request.mutable_creds()) == 0);
      const std::string data = AddRows(rows, &request);
      const iovec payload = {const_cast<char*>(data.data()), data.size()};
      PutResponse response;
      VESK_CHECK(client_->DBPutRPC(*table_, tablet_.fid, &request, &response, {&payload, 1}) == 0);
    }
    for (int i = 0; i < kGetKeys; ++i) getKeys_.push_back(KeyOf(i * 997));
  }

  Measurement CommonScan() {
    return Repeating(kRows, [this] {
      VESK_CHECK(ScanIntoCResults(client_.get(), table_.get(), kBatch) == kRows);
    });
  }

  Measurement BareScanner() {
    return Repeating(kRows, [this] {
      Scanner scanner;
      const StringRef none;
      // As the common layer's scan asks: the newest version of every column.
      RowConstraint constraint;
      constraint.set_maxversions(1);
      VESK_CHECK(scanner.Init(client_.get(), table_.get(), &none, &none, constraint, true, false) ==
                 0);
      std::vector<ScannedRow> rows(kBatch);
      int total = 0;
      for (int got = 1; got > 0; total += got) {
        VESK_CHECK(scanner.Next(kBatch, rows.data(), &got) == 0);
        DoNotOptimize(rows.data());
      }
      VESK_CHECK(scanner.Close() == 0 && total == kRows);
    });
  }

  // The gets are made once, as a caller that reads the same rows again keeps them; each round
  // frees the results and arenas it made.
  Measurement CommonGet() {
    auto gets = std::make_shared<std::vector<std::unique_ptr<VeskCGet>>>();
    auto list = std::make_shared<std::vector<ApiCommonGet*>>();
    for (const std::string& key : getKeys_) {
      gets->push_back(
          std::make_unique<VeskCGet>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
      gets->back()->setTable("/t", 2);
      list->push_back(gets->back().get());
    }
    return Repeating(kGetKeys, [this, gets, list] {
      VESK_CHECK(apiCommonGet(*list, false, table_.get(), client_.get(), nullptr) == 0);
      for (auto& get : *gets) {
        delete get->getResult();
        get->resetResult();
      }
      apiCommonFreeArenas(gets->front()->getAllocator());
    });
  }

  Measurement KeyOnlyGets() {
    auto gets = std::make_shared<std::vector<std::unique_ptr<KeyOnlyGet>>>();
    auto list = std::make_shared<std::vector<ApiCommonGet*>>();
    for (const std::string& key : getKeys_) {
      gets->push_back(std::make_unique<KeyOnlyGet>(key));
      list->push_back(gets->back().get());
    }
    return Repeating(kGetKeys, [this, gets, list] {
      VESK_CHECK(apiCommonGet(*list, false, table_.get(), client_.get(), nullptr) == 0);
      apiCommonFreeArenas(gets->front()->arenas);
    });
  }

  Measurement BareGetCall() {
    return Repeating(kGetKeys, [this] {
      GetRequest request;
      request.set_schemaversion(1);
      // The rows as the common layer asks for them, so that the server does the same work.
      for (const std::string& key : getKeys_) {
        GetRequest_Row* row = request.add_keys();
        row->set_key(key);
        VeskCGet get(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        get.getRowConstraint()->encodeRowConstraintMsg(row->mutable_constraint(), false, false);
      }
      GetResponse response;
      iovec payload = {};
      Arena arena;
      VESK_CHECK(client_->DBGetRPC(*table_, tablet_.fid, &request, &response, &payload, &arena) ==
                 0);
      DoNotOptimize(payload.iov_base);
    });
  }

 private:
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
  InodeRef table_;
  TabletEntry tablet_;
  std::vector<std::string> getKeys_;
};

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  using vesk::fs::bench::Compare;
  vesk::fs::bench::Bench bench;
  // The common layer may take 1.5 times as long as the scanner, and 1.3 times as long as one get
  // call: rates of at least 0.67 and 0.77.
  Compare({"Scan of 100,000 rows into C results / the scanner alone", "rows", 0.67},
          bench.CommonScan(), bench.BareScanner());
  Compare({"Get of 100 keys of one tablet into C results / one get call", "keys", 0.77},
          bench.CommonGet(), bench.BareGetCall());
  Compare({"Get of 100 keys of one tablet, rows not decoded / one get call", "keys", 0.77},
          bench.KeyOnlyGets(), bench.BareGetCall());
}
