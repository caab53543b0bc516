// Writing a spill of 8 MiB into a file of the stand-in cluster, key index and bloom included, and a
// whole bulk load of as many bytes (rows appended, spills cut, written and offered for import, the
// imports answered at once), each against one buffered write of as many bytes into a file. The
// spill is written over the same file again and again, as is its baseline's; a load writes new
// files, and so does its baseline, since a file server stores new bytes at a cost of its own that
// rewriting cached ones does not have. The load is also set beside a rewrite, without a goal.

#include <memory>
#include <string>
#include <vector>

#include "base/check.h"
#include "bulkload/bulk_load_spill.h"
#include "bulkload/bulk_loader.h"
#include "bulkload/family_info.h"
#include "bulkload/spill.h"
#include "bulkload/spill_writer.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "data/file_io.h"
#include "namespace/options.h"
#include "support/compare.h"
#include "support/row_bytes.h"
#include "support/standin_client.h"
#include "table/bulk_load_row.h"

namespace vesk::fs::bench {
namespace {

constexpr int kRows = 20'000;
constexpr size_t kValueSize = 200;
constexpr int kAnsweredAtOnce = 1'000'000;

// Families without a schema entry: neither in memory nor compressible.
class NoSchema : public TableSchemaBase {
 public:
  const SchemaFamily* FindFamily(int) override { return nullptr; }
  bool ClientCompression() override { return false; }
};

class Bench {
 public:
  Bench() : cluster_({.chunkSize = 64 << 20, .recordRequests = false}) {
    client_ = ConnectTo(cluster_);
    const std::vector<int> ids = {1, 2};
    spill_ = std::make_unique<Spill>(ids, &schema_, true, nullptr, false);
    families_.Init(ids);
    const std::string value(kValueSize, 'v');
    for (int i = 0; i < kRows; ++i) {
      spill_->StartRow("row" + std::to_string(1'000'000 + i));
      for (int id : ids) VESK_CHECK(spill_->AddData(id, value, nullptr) == 0);
      families_.Widen(1, {i, i});
      families_.Widen(2, {i, i});
      spill_->FinishRow(RowMeta{});
    }
    // Neither family compresses, so that the load and the bare write send the same bytes.
    cluster_.MakeTable("/loaded", {.bulkLoad = true,
                                   .families = {{.name = "a", .compression = 31},
                                                {.name = "b", .compression = 31}}});
    VESK_CHECK(client_->OpenTable("/loaded", &table_) == 0);
    VESK_CHECK(table_->UpdateSchema(*client_) == 0);
    cluster_.ScriptImports("segment", kAnsweredAtOnce, 0, {"0", "unread"});
    for (int i = 0; i < kRows; ++i) {
      keys_.push_back("row" + std::to_string(1'000'000 + i));
      cells_.push_back(test::Cell("c", i, value));
      loadBytes_ += static_cast<double>(keys_.back().size() + 2 * cells_.back().size());
    }
  }

  Measurement Load() {
    return Repeating(loadBytes_, [this] {
      BulkLoader loader;
      VESK_CHECK(loader.Init(client_.get(), table_.get(), {}) == 0);
      // One row, refilled: building rows is the caller's work, not the load's.
      BulkLoadRow row;
      row.nFam = 2;
      for (int i = 0; i < kRows; ++i) {
        row.key = keys_[i];
        for (int f = 0; f < 2; ++f) {
          row.famInfos[f] = {f + 1, static_cast<int>(cells_[i].size()), cells_[i], {i, i}};
        }
        VESK_CHECK(loader.AppendRow(row) == 0);
      }
      VESK_CHECK(loader.FinishBulkLoad() == 0);
      loader.ReleaseMem();
    });
  }

  Measurement Spills() {
    cluster_.WriteFile("/spills");
    InodeRef file = Open("/spills");
    return Repeating(SpillBytes(), [this, file] {
      SpillWriter writer;
      bool createNewSpill = false;
      writer.Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &families_, false, false, false,
                  nullptr, &createNewSpill);
      writer.UpdateSpillFid(file->primaryFid());
      uint32_t blocks = 0;
      VESK_CHECK(WriteSpillFile(*client_, *file, writer, {}, &blocks) == 0);
      VESK_CHECK(client_->FlushBuffers(file->primaryFid()) == 0);
      writer.FreeMem();
    });
  }

  double LoadBytes() const { return loadBytes_; }

  // One buffered write of a load's bytes into a file made for it, as a spill's file is made. The
  // files go after each round, untimed, so that their pages do not weigh on the rounds after it.
  Measurement OneWriteToNewFile() {
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(loadBytes_), 'p');
    auto made = std::make_shared<std::vector<std::string>>();
    const Fid root = cluster_.VolumeNamed().root;
    const Measurement round = Repeating(bytes->size(), [this, bytes, made, root] {
      made->push_back("new" + std::to_string(made->size()));
      InodeRef file;
      VESK_CHECK(client_->Create(root, made->back(), {.mode = 0644}, &file, {}) == 0);
      const iovec iov{bytes->data(), bytes->size()};
      VESK_CHECK(client_->WriteBuffered(*file, 0, bytes->size(), {&iov, 1}, {}) >= 0);
      VESK_CHECK(client_->Close(std::move(file), /*flush=*/true) == 0);
    });
    return [this, made, root, round] {
      const double rate = round();
      for (const std::string& name : *made) VESK_CHECK(client_->Unlink(root, name) == 0);
      made->clear();
      return rate;
    };
  }

  // One buffered write of `size` bytes, or of as many as the spill's regions hold, over the same
  // file each time.
  Measurement OneWrite(double size = 0) {
    if (size == 0) size = SpillBytes();
    const std::string path = "/plain" + std::to_string(static_cast<uint64_t>(size));
    cluster_.WriteFile(path);
    InodeRef file = Open(path);
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(size), 'p');
    return Repeating(bytes->size(), [this, file, bytes] {
      const iovec iov{bytes->data(), bytes->size()};
      VESK_CHECK(client_->WriteBuffered(*file, 0, bytes->size(), {&iov, 1}, {}) >= 0);
      VESK_CHECK(client_->FlushBuffers(file->primaryFid()) == 0);
    });
  }

 private:
  // The bytes that a spill's regions hold.
  double SpillBytes() {
    SpillWriter writer;
    bool createNewSpill = false;
    writer.Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &families_, false, false, false,
                nullptr, &createNewSpill);
    writer.UpdateSpillFid({1, 1, 1});
    uint64_t total = 0;
    SpillWriteRegion region;
    do {
      VESK_CHECK(writer.GetNextWriteRegion(&region) == 0);
      total += region.len;
    } while (!region.writeDone);
    return static_cast<double>(total);
  }

  InodeRef Open(const std::string& path) {
    InodeRef inode;
    VESK_CHECK(client_->Open(path, &inode) == 0);
    return inode;
  }

  test::Cluster cluster_;
  std::unique_ptr<TulmClient> client_;
  NoSchema schema_;
  FamilyInfoBuilder families_;
  std::unique_ptr<Spill> spill_;
  InodeRef table_;
  std::vector<std::string> keys_;
  std::vector<std::string> cells_;
  double loadBytes_ = 0;
};

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  using namespace vesk::fs::bench;
  Bench bench;
  // Writing may cost twice the bare write: the rate may fall to a half.
  Compare({"spill of 8 MiB written / one WriteBuffered of its bytes", "B", 0.5}, bench.Spills(),
          bench.OneWrite());
  Compare({"bulk load of 8 MiB / one WriteBuffered of its bytes to a new file", "B", 0.5},
          bench.Load(), bench.OneWriteToNewFile());
  // The same load against a write that finds its file's pages already there, for comparison.
  Compare({"bulk load of 8 MiB / one WriteBuffered of its bytes over the same file", "B"},
          bench.Load(), bench.OneWrite(bench.LoadBytes()));
}
