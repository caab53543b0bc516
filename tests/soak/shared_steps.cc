// A worker's steps on the file that all share. Its records straddle blocks, so the workers meet in
// the same buffers and pages, but each knows what its own have to hold.

#include <algorithm>
#include <utility>

#include "soak/worker.h"

namespace vesk::fs::soak {
namespace {

// Not a multiple of the 8 KiB block: the record in slot 1 runs from byte 11003 to 22005, so it
// crosses the block border at 16384.
constexpr size_t kRecordSize = 11'003;

}  // namespace

// The first record is written before any other step may be drawn, because ReadRecord and
// CheckSharedSize take the last entry of `records_` without asking whether there is one.
void Worker::UseSharedFile() {
  if (weather_ != Weather::kOrdinary) return Write();
  if (!shared_) return OpenSharedFile();
  if (records_.empty()) return WriteRecord();
  const auto step = dice_.OneOf({&Worker::WriteRecord, &Worker::WriteRecord, &Worker::WriteRecord,
                                 &Worker::ReadRecord, &Worker::ReadRecord, &Worker::ReadRecord,
                                 &Worker::CheckSharedSize, &Worker::CloseSharedFile});
  (this->*step)();
}

void Worker::OpenSharedFile() {
  // The stream gets no node, so ReadFrom never takes an error on it for a lost write to recover
  // from.
  shared_ = {.id = nextStreamId_++,
             .flags = O_RDWR | O_APPEND,
             .damagedReadsBefore = stage_.saboteur.damagedReads().past()};
  journal_.Note("open %s as #%d", kSharedFile, shared_->id);
  shared_->file = hdfsOpenFile(fs_, kSharedFile, shared_->flags, 0, 0, 0);
  Expect(ErrorOf(shared_->file), 0);
}

void Worker::WriteRecord() {
  // Slots are dealt out in turn, so no two workers write the same bytes. Were kWorkers 4, worker 1
  // with two records would take slot 2 * 4 + 1 = 9, at byte 99027. Writing an old record again
  // leaves the count, and so the next slot, as it was.
  const size_t offset = records_.empty() || !dice_.OneIn(3)
                            ? (records_.size() * kWorkers + index_) * kRecordSize
                            : dice_.Among(records_).first;
  const std::string& record = records_[offset] = SomeBytes(kRecordSize);
  journal_.Note("pwrite #%d, the record at %zu", shared_->id, offset);
  Expect(ErrorOf(hdfsPwrite(fs_, shared_->file, offset, record.data(), kRecordSize)), 0);
  totals_.bytesWritten += kRecordSize;
}

void Worker::ReadRecord() {
  const auto& [offset, record] = dice_.OneIn(2) ? *records_.rbegin() : dice_.Among(records_);
  const bool positional = dice_.OneIn(2);
  if (!positional) SeekTo(*shared_, offset);
  journal_.Note("%s #%d, the record at %zu", positional ? "pread" : "read", shared_->id, offset);
  const auto seen =
      ReadFrom(*shared_, positional ? std::optional(offset) : std::nullopt, kRecordSize);
  if (seen) ExpectBytes("the read", offset, *seen, record);
}

void Worker::CheckSharedSize() {
  journal_.Note("stat %s", kSharedFile);
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, kSharedFile);
  Expect(ErrorOf(info), 0);
  // Only a lower bound, since other workers may have written further on.
  const size_t end = records_.rbegin()->first + kRecordSize;
  if (std::cmp_less(info->mSize, end)) journal_.Fail("size %ld is below %zu", info->mSize, end);
  hdfsFreeFileInfo(info, 1);
}

void Worker::CloseSharedFile() {
  if (!shared_) return;
  Expect(CloseFile(*shared_), 0);
  shared_.reset();

  const std::string stored = stage_.cluster.ReadFile(kSharedFile);
  for (const auto& [offset, record] : records_) {
    // `substr` throws for a start beyond the end, so a file that is too short yields an empty
    // piece here, which ExpectBytes then compares with the record.
    const std::string_view rest = std::string_view(stored).substr(std::min(offset, stored.size()));
    ExpectBytes("the servers", offset, rest.substr(0, kRecordSize), record);
  }
}

}  // namespace vesk::fs::soak
