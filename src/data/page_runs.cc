/*
 * Cuts a list of file pages into runs that go on without a break in the file, and sends each run
 * as one request with a vector per page. ReadPages and WritePages take the run at the front of the
 * list, send it and drop its pages. The first failure ends the call, though earlier runs have
 * already gone through.
 */
#include "data/page_runs.h"

#include <algorithm>
#include <array>

#include "client/tulm_client.h"
#include "data/blocks.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxPagesInRead = 64;
constexpr size_t kMaxPagesInWrite = 16;

// The leading pages of a list, as far as each goes on in the block after the one before.
template <size_t kMaxPages>
class Run {
 public:
  // The first page is taken unchecked, so `pages` must not be empty.
  explicit Run(std::span<const FilePage> pages) : start_(pages.front().offset) {
    do {
      iov_[size_] = pages[size_].bytes;
      length_ += iov_[size_++].iov_len;
    } while (size_ < pages.size() && IsContinuedBy(pages[size_]));
  }

  uint64_t start() const { return start_; }
  uint64_t end() const { return start_ + length_; }
  int length() const { return length_; }
  size_t size() const { return size_; }
  std::span<iovec> iov() { return {iov_.data(), size_}; }

 private:
  bool IsContinuedBy(const FilePage& next) const {
    // Pages of 8192 bytes at 0 and at 8192 join. A page of 100 bytes at 0 and one at 100 do not,
    // as 100 lies inside a block.
    return size_ < kMaxPages && iov_[size_ - 1].iov_len != 0 && next.offset == end() &&
           OffsetInLastBlock(next.offset) == 0;
  }

  const uint64_t start_;
  int length_ = 0;
  size_t size_ = 0;
  std::array<iovec, kMaxPages> iov_;
};

using ReadRun = Run<kMaxPagesInRead>;

// `run` is a copy, so a second read of the same run starts with the vectors as they were.
int Read(TulmClient* client, ReadArgs args, ReadRun run, ReadOutcome* outcome) {
  if (args.inode != nullptr) args.inode->FlushBuffers(run.end());
  args.startOff = run.start();
  args.reqLength = run.length();
  args.iov = run.iov();
  const int result = client->ReadRPC(args, outcome);
  TRACE(JniCommon, Debug, "1:RPC: off %lld, pages %lld, err %lld, eof %lld", run.start(),
        run.size(), result, outcome->eof);
  return result;
}

// The read that opens a file knows neither of its chunks nor of its buffered writes.
bool MayHaveMissedData(const Inode& opened, const ReadRun& run) {
  const Inode::DataAttrs attrs = opened.dataAttrs();
  // A run from 0 to 512 KiB in a file of 40 KiB does not count, since its data ends before the
  // chunks begin.
  const bool reachesChunks =
      attrs.chunkSize != 0 && std::min(run.end(), attrs.fileSize) > PrimaryFileSizeMax;
  return reachesChunks || opened.HasPendingBuffers();
}

}  // namespace

int ReadPages(TulmClient* client, ReadArgs file, std::span<const FilePage> pages,
              ReadOutcome* outcome) {
  int total = 0;
  // If `eof` is already set on entry, nothing is read.
  while (!pages.empty() && !outcome->eof) {
    const ReadRun run(pages);
    int result = Read(client, file, run, outcome);
    if (file.inode == nullptr && outcome->inode) {
      file.inode = outcome->inode.get();
      // The second result replaces the first; with the inode known, Read now flushes the buffered
      // writes beforehand.
      if (MayHaveMissedData(*file.inode, run)) result = Read(client, file, run, outcome);
    }
    if (result < 0) return result;
    total += result;
    pages = pages.subspan(run.size());
  }
  return total;
}

int WritePages(TulmClient* client, Inode& inode, std::span<const FilePage> pages) {
  while (!pages.empty()) {
    Run<kMaxPagesInWrite> run(pages);
    const int result = client->WriteBuffered(inode, run.start(), run.length(), run.iov(), {});
    if (result < 0) return result;
    pages = pages.subspan(run.size());
  }
  return 0;
}

}  // namespace vesk::fs
