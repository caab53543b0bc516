// The table client's own costs: a hit in the tablet cache against one in the inode cache, a put
// whose rows are sealed against a plain one, and a table scan against bare scan calls over the same
// pages, all over the stand-in cluster.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/check.h"
#include "client/inode.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "location/settings.h"
#include "support/compare.h"
#include "support/row_bytes.h"
#include "support/standin_client.h"
#include "table/scanner.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"

namespace vesk::fs::bench {
namespace {

using test::CheckWord;
using test::Le;

constexpr int kTablets = 1000;
constexpr int kKeys = 100'000;
constexpr int kRowsInPut = 128;
constexpr size_t kRowSize = 1024;  // So that a put carries 128 KiB.
constexpr int kScanPuts = 40;      // 5 MiB of rows to scan.

// The zero padding makes byte order agree with numeric order for the tablets used here: k0009
// sorts before k0010.
std::string TabletStart(int tablet) {
  char key[16];
  std::snprintf(key, sizeof(key), "k%04d", tablet);
  return key;
}

// Owns the cluster and the client that the measurements run against. The measurements made by its
// non-static methods capture this object, so it must outlive them, and FillScanTable must run
// before either scan measurement is called.
class Bench {
 public:
  Bench() : cluster_({.secure = true, .recordRequests = false}) {
    DisableHardMount(true);
    client_ = ConnectTo(cluster_);
  }

  // 100,000 keys looked up in a table whose 1,000 tablets are all cached.
  Measurement TabletHits() {
    cluster_.MakeTable("/cached");
    InodeRef table = Open("/cached");
    for (int tablet = 0; tablet < kTablets; ++tablet) {
      TabletEntry* te = TabletCache::Get().Allocate();
      te->fid = {2049, 1000 + static_cast<uint32_t>(tablet), 1};
      // The ranges meet end to end, so that each key falls into one tablet: tablet 41 runs from
      // k0041 up to k0042. The first start and the last end are empty, which leaves the range open
      // there.
      te->startKey = tablet == 0 ? "" : TabletStart(tablet);
      te->endKey = tablet + 1 == kTablets ? "" : TabletStart(tablet + 1);
      table->AddTabletEntry(te);
    }
    std::vector<std::string> keys;
    // Neighbouring keys fall into different tablets, 100 keys to each tablet in all. Key 41041
    // becomes k0041-41041, which sorts after k0041 and before k0042.
    for (int i = 0; i < kKeys; ++i)
      keys.push_back(TabletStart(i % kTablets) + "-" + std::to_string(i));
    // One step looks up all the keys, hence kKeys units. The closure holds the table reference and
    // reuses one TabletEntry as the output of all its lookups, which is why it is mutable.
    return Repeating(kKeys, [this, table, keys = std::move(keys), te = TabletEntry()]() mutable {
      for (const std::string& key : keys)
        VESK_CHECK(table->GetTabletEntry(*client_, key, &te) == 0);
    });
  }

  // The same number of hits among 1,000 cached inodes.
  static Measurement InodeHits() {
    // Each measurement fills a new cache before the timing starts, then calls the Repeating
    // closure at once, so only the lookups are timed.
    return [] {
      auto inodes = std::make_shared<InodeTab>(nullptr);
      for (uint32_t file = 0; file < kTablets; ++file) inodes->CacheThisInode2({2049, file, 1}, {});
      return Repeating(kKeys, [inodes] {
        TulmClntFileAttr attrs;
        for (int i = 0; i < kKeys; ++i) {
          const Fid fid{2049, static_cast<uint32_t>(i % kTablets), 1};
          VESK_CHECK(inodes->FillFattrFromInodeCache(fid, &attrs, false) == 0);
        }
      })();
    };
  }

  // Puts of 128 rows of 1 KiB into one tablet.
  Measurement Puts(const std::string& path, bool sealed) {
    cluster_.MakeTable(path, {.families = {{.name = "cf"}}}, {.wireSecurity = sealed});
    InodeRef table = Open(path);
    TabletEntry te;
    // The tablet is looked up once, outside the timing, so a step is the put call alone.
    VESK_CHECK(table->GetTabletEntry(*client_, "", &te) == 0);
    // Held by shared pointers, so that copying the closure copies two pointers and not 128 KiB of
    // rows.
    auto request = std::make_shared<PutRequest>();
    auto data = std::make_shared<std::string>();
    RowsOf(0, request.get(), data.get());
    return Repeating(static_cast<double>(data->size()), [this, table, te, request, data] {
      // The call takes a mutable request, so each step passes a fresh copy and leaves the prepared
      // one as it was. The copy is part of the timed work for both kinds of table.
      PutRequest sent = *request;
      PutResponse response;
      const iovec payload = {data->data(), data->size()};
      VESK_CHECK(client_->DBPutRPC(*table, te.fid, &sent, &response, {&payload, 1}) == 0);
    });
  }

  // A table of 5 MiB of 1 KiB rows, scanned whole: through a scanner, as a caller does, and as bare
  // scan calls that ask for the scanner's page sizes and go on at each reply's next key. Both read
  // every byte of every row, as a caller would.
  void FillScanTable() {
    cluster_.MakeTable("/scanned", {.families = {{.name = "cf"}}});
    scanned_ = Open("/scanned");
    TabletEntry te;
    VESK_CHECK(scanned_->GetTabletEntry(*client_, "", &te) == 0);
    for (int put = 0; put < kScanPuts; ++put) {
      PutRequest request;
      std::string data;
      // Consecutive puts carry consecutive rows: put 3 starts at row 384, and 40 puts make 5120
      // distinct rows, the total that both scans check for.
      RowsOf(put * kRowsInPut, &request, &data);
      PutResponse response;
      const iovec payload = {data.data(), data.size()};
      VESK_CHECK(client_->DBPutRPC(*scanned_, te.fid, &request, &response, {&payload, 1}) == 0);
    }
  }

  Measurement TableScan() {
    return Repeating(kScanPuts * kRowsInPut, [this] {
      Scanner scanner;
      const StringRef none;
      VESK_CHECK(scanner.Init(client_.get(), scanned_.get(), &none, &none, RowConstraint(),
                              /*shouldFlush=*/false, /*shouldDecompress=*/false) == 0);
      ScannedRow rows[256];
      int total = 0;
      // The initial 1 only lets the loop start. The increment adds what the latest Next returned,
      // so the final empty batch adds 0.
      for (int got = 1; got > 0; total += got) {
        VESK_CHECK(scanner.Next(256, rows, &got) == 0);
        for (int i = 0; i < got; ++i) {
          DoNotOptimize(Sum(rows[i].data, rows[i].keyLength + rows[i].rowLength));
        }
      }
      VESK_CHECK(scanner.Close() == 0 && total == kScanPuts * kRowsInPut);
    });
  }

  Measurement BareScanCalls() {
    return Repeating(kScanPuts * kRowsInPut, [this] {
      TabletEntry te;
      // Looked up inside the timed step, as the scanner's own setup is in TableScan.
      VESK_CHECK(scanned_->GetTabletEntry(*client_, "", &te) == 0);
      ScanRequest request;
      request.set_schemaversion(1);
      VESK_CHECK(client_->AddCredentials(request.mutable_creds()) == 0);
      int total = 0;
      for (int call = 1;; ++call) {
        // The page size depends on the call's number, from 1: calls up to kSynchronousFetches ask
        // for the first page size, later ones for the larger count of bytes named by
        // kLaterPageBytes.
        request.set_bufsz(static_cast<uint32_t>(call > Scanner::kSynchronousFetches
                                                    ? Scanner::kLaterPageBytes
                                                    : Scanner::kFirstPageBytes));
        ScanResponse response;
        ScanBuffer buffer;
        uint64_t received = 0;
        VESK_CHECK(client_->DBScanRPC(*scanned_, te.fid, &request, &response, nullptr, &buffer,
                                      &received) == 0);
        total += response.rows_size();
        const char* row = reinterpret_cast<const char*>(buffer.data.get());
        for (const ScanRow& described : response.rows()) {
          // The buffer holds the rows back to back and the response holds only their lengths. A
          // row's key and values add up to the distance to the next row, so leaving one out would
          // misplace all the rows after it.
          size_t length = described.keylength();
          for (const FamilyValueIndex& value : described.values()) length += value.length();
          DoNotOptimize(Sum(row, length));
          row += length;
        }
        // A reply without a next key ends the scan. Otherwise the same request goes out again,
        // with its credentials kept and a new start key.
        if (!response.has_nextkey()) break;
        request.set_startkey(response.nextkey());
      }
      VESK_CHECK(total == kScanPuts * kRowsInPut);
    });
  }

 private:
  static uint64_t Sum(const char* bytes, size_t length) {
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += static_cast<uint8_t>(bytes[i]);
    return sum;
  }

  // 128 rows of 1 KiB from row `first` on.
  void RowsOf(int first, PutRequest* request, std::string* data) {
    request->set_schemaversion(1);
    VESK_CHECK(client_->AddCredentials(request->mutable_creds()) == 0);
    for (int i = first; i < first + kRowsInPut; ++i) {
      char key[16];
      std::snprintf(key, sizeof(key), "row%06d", i);
      // Subtracts all that surrounds the value, so that the encoded row is kRowSize bytes. For
      // row000000 that is 1024 - 9 - 4 - 1 - 8 - 2 = 1000. The numbers must change together with
      // the encoding below.
      const size_t value = kRowSize - std::strlen(key) - 4 - 1 - 8 - 2;
      // The explicit length of 3 keeps the zero byte, at which a plain C string would end.
      const std::string bytes = key + std::string("\x84\x01\x00", 3) + "c" + "\x91" + Le(1, 8) +
                                Le(value, 2) + std::string(value, 'v');
      CompressedRow* row = request->add_compressedrows();
      row->set_compressedkeylength(std::strlen(key));
      row->set_keylength(std::strlen(key));
      row->set_payloadlength(bytes.size());
      row->set_crc(CheckWord(bytes));
      FamilyValueIndex* family = row->add_families();
      family->set_id(1);
      // All the bytes after the key: 1015 of 1024 for a 9-byte key.
      family->set_length(bytes.size() - std::strlen(key));
      *data += bytes;
    }
  }

  InodeRef Open(const std::string& path) {
    InodeRef inode;
    VESK_CHECK(client_->Open(path, &inode, /*failIfNotRegular=*/false) == 0);
    return inode;
  }

  // Declared before the client and the inode reference, so that it is destroyed after both.
  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
  InodeRef scanned_;
};

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  using namespace vesk::fs::bench;
  Bench bench;
  Compare(
      {"Tablet cache hit, 100,000 keys over 1,000 cached tablets / inode cache hit", "hits", 0.5},
      bench.TabletHits(), Bench::InodeHits());
  Compare({"128 KiB puts, encrypted / plain", "B", 0.5}, bench.Puts("/sealed", true),
          bench.Puts("/plain", false));
  // Opens the table that both scan measurements read through scanned_, so it has to come before
  // the Compare that runs them.
  bench.FillScanTable();
  Compare({"Table scan of 1 KiB rows / bare scan calls over the same pages", "rows", 0.9},
          bench.TableScan(), bench.BareScanCalls());
}
