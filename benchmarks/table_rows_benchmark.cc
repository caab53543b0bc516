// The stand-in's table server must not be what limits the table client's benchmarks: a scan of
// 100,000 rows of 1 KiB by bare requests, against bare exchanges of the same pages on one loopback
// connection; and what a million rows of 100 bytes cost the stand-in's memory.

#include <cstdio>
#include <string>

#include "base/check.h"
#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "standin/cluster/control_socket.h"
#include "support/compare.h"
#include "support/loopback.h"
#include "support/row_bytes.h"
#include "support/temp_dir.h"

namespace vesk::fs::bench {
namespace {

using test::CheckWord;
using test::Le;

constexpr int kScanRows = 100'000;
constexpr size_t kScanRowSize = 1024;
constexpr uint32_t kPageSize = 128 << 10;  // What the scanner asks for once it is under way.
constexpr int kMemoryRows = 1'000'000;
constexpr size_t kMemoryRowSize = 100;
constexpr int kRowsInPut = 1000;
constexpr size_t kSmallFrameSize = 60;
constexpr double kMemoryLimit = 2;

// A row of `size` bytes in all: its key, then one cell of one column with a 1- or 2-byte length.
std::string RowBytes(const std::string& key, size_t size) {
  const size_t head = key.size() + 1 + 3 + 1 + 8;
  const size_t width = size - head > 256 ? 2 : 1;
  const size_t value = size - head - width;
  return key +
         std::string(
             "\x84\x01\x00"
             "c",
             4) +
         static_cast<char>(width == 1 ? 0x90 : 0x91) + Le(1, 8) + Le(value, width) +
         std::string(value, 'v');
}

class Table {
 public:
  Table(const test::Cluster& cluster, const std::string& path)
      : control_(standin::ControlSocket::Connect(
            standin::StateDirectory(cluster.home().path(), cluster.name()))) {
    control_.Ask({"table", path, "family=default:path=:max-versions=1"});
    const standin::Row tablet = control_.Ask({"tablets", path}).at(0);
    tablet_.set_cid(std::stoul(tablet.at(0)));
    tablet_.set_cinum(std::stoul(tablet.at(1)));
    tablet_.set_uniq(std::stoul(tablet.at(2)));
    const test::ClusterServer& server = cluster.MasterOf(tablet_.cid());
    const uint32_t ip = server.ip();
    binding_ = RpcBinding::GetBindingTo({&ip, 1}, server.port(), {});
  }

  void Fill(int rows, size_t rowSize) {
    for (int first = 0; first < rows; first += kRowsInPut) {
      PutRequest request;
      Prepare(&request);
      std::string data;
      for (int i = first; i < std::min(rows, first + kRowsInPut); ++i) {
        char key[16];
        std::snprintf(key, sizeof(key), "row%012d", i);
        const std::string bytes = RowBytes(key, rowSize);
        CompressedRow* row = request.add_compressedrows();
        row->set_compressedkeylength(std::strlen(key));
        row->set_payloadlength(bytes.size());
        row->set_crc(CheckWord(bytes));
        row->set_isdelete(false);
        FamilyValueIndex* family = row->add_families();
        family->set_id(1);
        family->set_length(bytes.size() - std::strlen(key));
        data += bytes;
      }
      const iovec sent = {data.data(), data.size()};
      PutResponse response;
      VESK_CHECK(RpcThr::SendRequest(binding_, ProgramId::DBServer, PutProc, request, &response,
                                     {.request = {&sent, 1}}) == 0);
      VESK_CHECK(response.status() == 0);
      for (const int status : response.row_status()) VESK_CHECK(status == 0);
    }
  }

  // Scans the whole table page by page, each received in place, and returns its bytes.
  uint64_t Scan() {
    ScanRequest request;
    Prepare(&request);
    request.set_bufsz(kPageSize);
    std::string page(2 * kPageSize, '\0');
    const iovec room = {page.data(), page.size()};
    uint64_t bytes = 0;
    // Kept from page to page, as a scanner keeps it, so that its rows are made only once.
    ScanResponse response;
    for (;;) {
      uint32_t received = 0;
      VESK_CHECK(RpcThr::SendRequest(binding_, ProgramId::DBServer, ScanProc, request, &response,
                                     {.reply = {&room, 1}, .replyBytes = &received}) == 0);
      bytes += received;
      if (!response.has_nextkey()) return bytes;
      request.set_startkey(response.nextkey());
    }
  }

  uint64_t ResidentBytes() { return std::stoull(control_.Ask({"resident"}).at(0).at(0)) << 10; }

 private:
  template <typename Request>
  void Prepare(Request* request) const {
    *request->mutable_tablet() = tablet_;
    request->set_schemaversion(1);
    request->mutable_creds()->set_uid(0);
    request->mutable_creds()->add_gids(0);
  }

  standin::ControlSocket control_;
  FidMsg tablet_;
  RpcBinding* binding_ = nullptr;
};

void Measure() {
  VESK_CHECK(RpcThr::Initialize(0) >= 0);
  const test::Cluster cluster({.secure = false, .recordRequests = false});
  Table scanned(cluster, "/scanned");
  scanned.Fill(kScanRows, kScanRowSize);
  const Measurement scan = [&] {
    uint64_t bytes = 0;
    const double seconds = Seconds([&] { bytes = scanned.Scan(); });
    return bytes / seconds;
  };
  Compare({"Scan of 1 KiB rows, stand-in / bare loopback TCP", "B", 0.5, 3}, scan,
          LoopbackExchanges(kSmallFrameSize, kSmallFrameSize + kPageSize, kPageSize));

  Table held(cluster, "/held");
  const uint64_t before = held.ResidentBytes();
  held.Fill(kMemoryRows, kMemoryRowSize);
  const double grown = static_cast<double>(held.ResidentBytes() - before);
  const double size = static_cast<double>(kMemoryRows) * kMemoryRowSize;
  std::printf(
      "| Stand-in memory for 1M rows of 100 B / their bytes | %.0f MiB | %.0f MiB | %.2f | "
      "< %.0f | %s |\n",
      grown / (1 << 20), size / (1 << 20), grown / size, kMemoryLimit,
      grown / size < kMemoryLimit ? "met" : "missed");
}

}  // namespace
}  // namespace vesk::fs::bench

int main() { vesk::fs::bench::Measure(); }
