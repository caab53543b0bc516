// A worker's steps on the files of its own tree. A file may have several streams.

#include <algorithm>
#include <utility>
#include <vector>

#include "soak/worker.h"

namespace vesk::fs::soak {
namespace {

constexpr size_t kMostStreams = 4;
constexpr size_t kKiB = 1024;
constexpr size_t kBlock = 8 * kKiB;
constexpr size_t kSmallestChunk = 64 * kKiB;
// Bounds where a write starts, not where it ends: with SomeLength's 400 KiB at most, a file may
// grow to 1936 KiB.
constexpr size_t kLargestFile = 1536 * kKiB;

}  // namespace

// ---- Choices ----

// Opens one instead, and returns null, when there is none.
Worker::Stream* Worker::SomeStream(bool (Stream::*able)() const) {
  // A null `able` lets every stream through. The pointer returned is to an element of `streams_`
  // and is good only until that stream is closed, which recovering from a lost write does too.
  std::vector<Stream*> candidates;
  for (Stream& stream : streams_) {
    if (able == nullptr || (stream.*able)()) candidates.push_back(&stream);
  }
  if (!candidates.empty()) return dice_.Among(candidates);
  Open();
  return nullptr;
}

// Often near a border. It may lie so far beyond the end that a write leaves whole chunks out.
size_t Worker::SomeOffset(const Stream& stream) {
  const size_t beyond = dice_.OneIn(8) ? 8 * kSmallestChunk : kBlock;
  const size_t offset = dice_.Below(stream.node->contents.bytes().size() + beyond);
  // Rounds down to a multiple of 1, 8 KiB or 64 KiB, where 1 leaves the offset alone. From 70000,
  // a border of 65536 less 36 gives 65500, so that a longer access crosses it. The `min` keeps the
  // unsigned result from wrapping below 0.
  const size_t border = offset - offset % dice_.OneOf<size_t>({1, kBlock, kSmallestChunk});
  return border - (dice_.OneIn(3) ? std::min(border, dice_.Below(100)) : 0);
}

size_t Worker::SomeLength() {
  if (dice_.OneIn(4)) return kBlock * dice_.Between(1, 20);
  // The size class is drawn before the length, so that short accesses come up as often as long
  // ones.
  return dice_.Between(1, dice_.OneOf<size_t>({100, 2 * kBlock, 100 * kKiB, 400 * kKiB}));
}

// ---- Steps ----

void Worker::Open() {
  // Close cannot call back into Open here: with the streams at their limit, SomeStream has one to
  // give it.
  if (streams_.size() == kMostStreams) Close();
  const std::string path = SomePath(/*directory=*/false);
  // Under time-outs files are opened for reading only. A Write or Flush that finds no stream to
  // write to then opens a reader instead.
  const int flags = weather_ == Weather::kTimeOuts
                        ? O_RDONLY
                        : dice_.OneOf({O_RDONLY, O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND,
                                       O_RDWR | O_APPEND, O_RDWR | O_APPEND});
  const auto chunkSize = static_cast<tSize>(kSmallestChunk * dice_.OneOf({0, 1, 2, 16}));
  const NodePtr node = flags == O_RDONLY ? tree_.Find(path) : tree_.MakeFile(path);
  // The mark moves only while no stream has the file open. Raised earlier, it would leave out
  // damage that may have hit writes of the streams still open, and their loss would no longer be
  // excused.
  if (node && !IsOpen(node)) node->damagedWritesBefore = stage_.saboteur.damagedWrites().past();

  Stream stream{.id = nextStreamId_++,
                .flags = flags,
                .node = node,
                .damagedReadsBefore = stage_.saboteur.damagedReads().past()};
  journal_.Note("open %s as #%d, flags %#x, chunks of %d", path.c_str(), stream.id, flags,
                chunkSize);
  stream.file = hdfsOpenFile(fs_, path.c_str(), flags, 0, 0, chunkSize);
  Expect(ErrorOf(stream.file), node ? 0 : ENOENT);
  if (!node) return;

  // Appending starts at the end of the contents, whereas opening to write without O_APPEND empties
  // the file.
  if (flags & O_APPEND) {
    stream.position = node->contents.bytes().size();
  } else if (stream.writes()) {
    node->contents.Reset("");
  }
  // Listed before its position is checked, so that RecoverFromLostWrite closes this stream along
  // with the file's others.
  streams_.push_back(stream);

  // A lost write can leave the file shorter than the model, which shows at once as a different
  // position on an appending stream. The flush below then fetches the error, if there is one to
  // tell.
  const tOffset position = hdfsTell(fs_, stream.file);
  if (std::cmp_equal(position, stream.position)) return;
  if (!MayHaveLostWrites(*node)) journal_.Fail("is at %ld and not %zu", position, stream.position);
  RecoverFromLostWrite(node, ErrorOf(hdfsFlush(fs_, stream.file)));
}

void Worker::Read() {
  Stream* stream = SomeStream(&Stream::reads);
  if (stream == nullptr) return;
  const bool positional = dice_.OneIn(3);
  const size_t offset = positional ? SomeOffset(*stream) : stream->position;
  const size_t length = SomeLength();
  journal_.Note("%s #%d at %zu, %zu bytes", positional ? "pread" : "read", stream->id, offset,
                length);
  const auto seen = ReadFrom(*stream, positional ? std::optional(offset) : std::nullopt, length);
  if (!seen) return;

  const Node& node = *stream->node;
  const std::string_view expected = node.contents.Range(offset, length);
  // Other bytes than expected are accepted only if damage was planned since the file's mark and
  // the difference is one that failed writes can leave. No call has reported the loss yet, hence
  // the error 0.
  if (*seen != expected && MayHaveLostWrites(node) &&
      node.contents.AllowsAfterFailure(offset, length, *seen)) {
    return RecoverFromLostWrite(NodePtr(stream->node), 0);
  }
  ExpectBytes("the read", offset, *seen, expected);
  if (!positional) stream->position += seen->size();
  // A length is never 0, so an empty read means the end of the file. Going back to the start gives
  // later reads something to fetch.
  if (!positional && seen->empty()) SeekTo(*stream, 0);
}

std::optional<std::string> Worker::ReadFrom(const Stream& stream, std::optional<size_t> offset,
                                            size_t length) {
  const DamageCount& damage = stage_.saboteur.damagedReads();
  // A read at the stream's position may be served by what an earlier one has read ahead.
  const uint64_t damagedBefore = offset ? damage.past() : stream.damagedReadsBefore;
  // The filler shows up in the comparison if the library counts more bytes than it has filled in.
  std::string bytes(length, '?');
  const auto size = static_cast<tSize>(length);
  const tSize count = offset ? hdfsPread(fs_, stream.file, *offset, bytes.data(), size)
                             : hdfsRead(fs_, stream.file, bytes.data(), size);
  const int err = ErrorOf(count);
  // A single damaged check word does not excuse EIO; at least two must have been planned since the
  // mark.
  if (err == EIO && damage.Since(damagedBefore) >= 2) {
    ++totals_.excusedErrors;
    return std::nullopt;
  }
  if (TellsOfALostWrite(err) && stream.node) {
    RecoverFromLostWrite(NodePtr(stream.node), err);
    return std::nullopt;
  }
  Expect(err, 0);
  totals_.bytesRead += count;
  bytes.resize(count);
  return bytes;
}

void Worker::Write() {
  Stream* stream = SomeStream(&Stream::writes);
  if (stream == nullptr) return;
  // A stream beyond the limit no longer writes at its position. The modulo brings a positional
  // offset back below the limit: 1600 KiB becomes 64 KiB.
  const bool positional = dice_.OneIn(2) || stream->position > kLargestFile;
  const size_t offset = positional ? SomeOffset(*stream) % kLargestFile : stream->position;
  const std::string bytes = SomeBytes(SomeLength());
  const auto size = static_cast<tSize>(bytes.size());
  journal_.Note("%s #%d at %zu, %d bytes", positional ? "pwrite" : "write", stream->id, offset,
                size);

  // The model takes the bytes before the call, whatever comes of it. Should the write fail, they
  // are already among those that the servers may or may not hold.
  stream->node->contents.Write(offset, bytes);
  const tSize count = positional ? hdfsPwrite(fs_, stream->file, offset, bytes.data(), size)
                                 : hdfsWrite(fs_, stream->file, bytes.data(), size);
  if (count < 0) return RecoverFromLostWrite(NodePtr(stream->node), errno);
  if (count != size) journal_.Fail("wrote %d bytes", count);
  if (!positional) stream->position += count;
  totals_.bytesWritten += count;
}

void Worker::Seek() {
  if (Stream* stream = SomeStream()) SeekTo(*stream, SomeOffset(*stream));
}

void Worker::SeekTo(Stream& stream, size_t position) {
  journal_.Note("seek #%d to %zu", stream.id, position);
  Expect(ErrorOf(hdfsSeek(fs_, stream.file, static_cast<tOffset>(position))), 0);
  stream.position = position;
}

void Worker::Flush() {
  const Stream* stream = SomeStream(&Stream::writes);
  if (stream == nullptr) return;
  journal_.Note("flush #%d", stream->id);
  Settle(NodePtr(stream->node), ErrorOf(hdfsFlush(fs_, stream->file)));
}

void Worker::Close() {
  if (const Stream* stream = SomeStream()) CloseStream(*stream);
}

// ---- Closing, and what it acknowledges ----

int Worker::CloseFile(const Stream& stream) {
  // The statistics belong to the open file, so they are read before it is closed. The stream stays
  // in `streams_`: removing it is up to the caller.
  journal_.Note("close #%d", stream.id);
  hdfsReadStatistics* statistics = nullptr;
  Expect(ErrorOf(hdfsFileGetReadStatistics(stream.file, &statistics)), 0);
  totals_.bytesReadLocally += statistics->totalLocalBytesRead;
  hdfsFileFreeReadStatistics(statistics);
  return ErrorOf(hdfsCloseFile(fs_, stream.file));
}

// Taken by value, because callers pass an element of `streams_`, which the first line destroys. It
// goes before Settle so that a recovery does not close the same file twice.
void Worker::CloseStream(Stream stream) {
  streams_.remove_if([&](const Stream& other) { return other.id == stream.id; });
  Settle(stream.node, CloseFile(stream));
}

void Worker::CloseStreamsBelow(const std::string& path) {
  for (const std::string& below : tree_.Subtree(path)) {
    // Searches afresh after each close, since one that shows a lost write closes all the file's
    // streams at once.
    const NodePtr node = tree_.Find(below);
    while (IsOpen(node)) CloseStream(*std::ranges::find(streams_, node, &Stream::node));
  }
}

bool Worker::IsOpen(const NodePtr& node) const {
  return std::ranges::count(streams_, node, &Stream::node) > 0;
}

// After a flush or a close that has given `err`.
void Worker::Settle(const NodePtr& node, int err) {
  if (err != 0) return RecoverFromLostWrite(node, err);
  node->contents.Acknowledge();
  ExpectBytes("the servers", 0, StoredBytes(node), node->contents.bytes());
}

// Looks the path up by node at the time of the call. The node must still be in the tree, as the
// result of the search is used unchecked.
std::string Worker::StoredBytes(const NodePtr& node) const {
  const auto named =
      std::ranges::find_if(tree_.nodes(), [&](auto& entry) { return entry.second == node; });
  return stage_.cluster.ReadFile(named->first);
}

// ---- Writes that have failed ----

// A write refused for its damaged check words is lost: EBADE. Where a try of it whose reply was
// lost came first, its bytes may have been stored after all, and the library says ETIMEDOUT.
bool Worker::TellsOfALostWrite(int err) { return err == EBADE || err == ETIMEDOUT; }

// Counts damage planned for any file, so true means only that a loss is possible here.
bool Worker::MayHaveLostWrites(const Node& node) const {
  return stage_.saboteur.damagedWrites().Since(node.damagedWritesBefore) > 0;
}

// `err` has told of the loss, unless it is 0. All the file's streams have to tell of it too.
void Worker::RecoverFromLostWrite(const NodePtr& node, int err) {
  journal_.Note("  which shows a lost write");
  if (err != 0 && !(MayHaveLostWrites(*node) && TellsOfALostWrite(err))) {
    // Reached only with an error that does not fit, so this comparison fails either way and serves
    // to report it.
    Expect(err, MayHaveLostWrites(*node) ? EBADE : 0);
  }
  for (const Stream& stream : streams_) {
    if (stream.node == node) {
      const int closed = CloseFile(stream);
      if (!TellsOfALostWrite(closed)) Expect(closed, EBADE);
    }
  }
  // Removed only after the loop, which would otherwise lose its place in the list.
  streams_.remove_if([&](const Stream& stream) { return stream.node == node; });

  std::string stored = StoredBytes(node);
  if (!node->contents.AllowsAfterFailure(0, std::string::npos, stored)) {
    journal_.Fail("the servers' %zu bytes lack more than the failed writes", stored.size());
  }
  // From here on the model is what the servers hold. With no stream left, the next Open of the
  // file also takes a fresh damage mark.
  node->contents.Reset(std::move(stored));
  ++totals_.excusedErrors;
}

}  // namespace vesk::fs::soak
