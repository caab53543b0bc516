/*
 * Keeps trace records in memory and turns them into text late, or at once in the continuous modes.
 * Append and AppendRawText lead to Store, which makes room, copies the arguments and lets
 * FlushEntry decide whether anything is printed now. WriteOut takes the records oldest first
 * through Fetch and WriteLine, while Print walks back from the newest and leaves them in place.
 * SetBuffer and the Dump that takes a format file send a saved image down the same printing path.
 * The public methods here take traceMtx_ and the private ones expect it held, since they share
 * scratch buffers and the output.
 */
#include "trace/trace_buffer.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/clock.h"

namespace vesk::fs {

using trace::kWordSize;
using trace::Record;
using trace::RecordArea;
using trace::RecordLayout;
using trace::TextWriter;

// Lets MakeRoom write out once and not look again: the largest record fits in an emptied buffer of
// the smallest size.
static_assert(trace::RecordSize(trace::kMaxRecordWords) < GTraceSingleThread::kMinBufferSize);

int GTraceSingleThread::Initialize(const Options& options) {
  MutexLock lock(traceMtx_);
  // Rounds down to whole words within the limits. With 8-byte words, at most 16 of them, 100 gives
  // 12 words or 96 bytes, 5 gives 8 bytes and 500 gives 128.
  slotSize_ =
      std::clamp<size_t>(options.maxstrlen / kWordSize, 1, trace::kMaxSlotWords) * kWordSize;
  traceBufSize_ = std::max(options.size, kMinBufferSize);
  mode_ = options.mode;
  return output_.Open(options.logFile, options.maxLogSize, options.useStdOut);
}

void GTraceSingleThread::SetHeader(const Header& header) {
  MutexLock lock(traceMtx_);
  header_ = header;
}

void GTraceSingleThread::SetFile(FILE* stream, bool changePerms) {
  MutexLock lock(traceMtx_);
  output_.SetFile(stream, changePerms);
}

bool GTraceSingleThread::IsContinuous() const {
  return mode_ == GTraceMode::CONTINUOUS || mode_ == GTraceMode::CONTINUOUS_SHORT;
}

void GTraceSingleThread::SetMode(GTraceMode mode) {
  MutexLock lock(traceMtx_);
  SwitchMode(mode);
}

// The write-out prints what has waited, and forgets what a continuous mode has printed already.
void GTraceSingleThread::SwitchMode(GTraceMode mode) {
  if (mode == mode_) return;
  // Must run under the old mode, because WriteOut asks IsContinuous whether the records still need
  // printing. With the new mode set first, a change from DEFAULT to CONTINUOUS would drop them
  // unprinted.
  WriteOut();
  mode_ = mode;
}

int GTraceSingleThread::Resize(uint32_t size) {
  if (size < kMinBufferSize) return EINVAL;
  MutexLock lock(traceMtx_);
  if (size == traceBufSize_) return 0;
  RecordArea fresh;
  if (!fresh.Allocate(size)) {
    std::fprintf(stderr, "ERROR Failed to allocate new buffer of size %u while resizing\n", size);
    return ENOMEM;
  }
  // Only one earlier buffer is kept, so a second Resize before a write-out prints the older one
  // here, ahead of the exchange that drops it. In a continuous mode its lines are out already.
  if (!IsContinuous()) WriteRecords(oldRecords_);
  oldRecords_ = std::exchange(records_, std::move(fresh));
  traceBufSize_ = size;

  TextWriter line(line_);
  line.Printf("****** Resizing trace buffer new size is %u bytes.\n", size);
  output_.Write(line.text());
  output_.Flush();
  return 0;
}

// Storing.

void GTraceSingleThread::Append(Entry entry, trace::Signature signature,
                                const trace::Argument* arguments) {
  entry.type = trace::TypeOf(signature);
  MutexLock lock(traceMtx_);
  if (entry.type == trace::kAnyOrder) return StoreAsText(entry, signature, arguments);
  Store(entry, {signature, slotSize_}, arguments);
}

// Arguments in an order that no record type describes are formatted at once, and the record keeps
// the message in string slots, so that every decoder of images can print it.
void GTraceSingleThread::StoreAsText(Entry entry, trace::Signature signature,
                                     const trace::Argument* arguments) {
  const RecordLayout layout = {signature, slotSize_};
  const std::span<char> data(arguments_, layout.words() * kWordSize);
  trace::StoreArguments(layout, arguments, data);
  TextWriter message(message_);
  trace::PrintArguments(message, entry.fmt, layout, data);

  // From here the message is an ordinary record of strings: with 64-byte slots, four pieces of 63
  // characters and a NUL keep 252 characters.
  const trace::TextPieces text = trace::CutIntoSlots(message.text(), slotSize_);
  entry.fmt = text.format;
  const trace::Signature pieces = trace::SignatureOf(entry.fmt);
  entry.type = trace::TypeOf(pieces);
  Store(entry, {pieces, slotSize_}, text.pieces);
}

void GTraceSingleThread::AppendRawText(const char* text) {
  const auto argument = trace::Argument::Of(text);
  MutexLock lock(traceMtx_);
  // The switch outlasts this call: later records are printed as they come until the mode is set
  // again.
  SwitchMode(GTraceMode::CONTINUOUS);
  Store({.level = TraceLevel::Info,
         .type = trace::kRawText,
         .source = {.fileId = FileId::Unknown},
         .fmt = "%s"},
        {trace::SignatureOf("%s"), trace::kRawTextSlots * slotSize_}, &argument);
}

void GTraceSingleThread::Store(Entry entry, const RecordLayout& layout,
                               const trace::Argument* arguments) {
  entry.length = static_cast<uint8_t>(layout.words());
  if (!MakeRoom(entry.length)) return;
  // The clock is read under the lock, so that records are in time order.
  const timeval now = WallTimeval();
  entry.timestamp = {now.tv_sec, now.tv_usec};
  const std::span<char> data = records_.AllocEntry(entry);
  trace::StoreArguments(layout, arguments, data);
  FlushEntry({entry, data});
}

// The first record allocates the buffer. An image is not appended to either: the first record
// after SetBuffer puts a fresh buffer in its place. When allocation fails, Store drops the record.
bool GTraceSingleThread::MakeRoom(size_t words) {
  if (records_.allocated() && !records_.isImage()) {
    if (!records_.HasRoomFor(words)) WriteOut();
    return true;
  }
  if (records_.Allocate(traceBufSize_)) return true;
  std::fprintf(stderr, "ERROR Failed to allocate %u for trace buffer\n", traceBufSize_);
  std::fflush(stderr);
  return false;
}

void GTraceSingleThread::FlushEntry(const Record& record) {
  // Lower levels are more severe, so this means FATAL and ERROR. In DEFAULT mode such a record
  // takes the waiting ones out with it, so the log also shows what led up to it.
  const bool forceFlush = record.entry.level <= TraceLevel::Err;
  if (IsContinuous()) {
    WriteLine(record);
    if (forceFlush) output_.Flush();
  } else if (forceFlush) {
    WriteOut();
  }
}

// Writing out.

void GTraceSingleThread::Dump() {
  MutexLock lock(traceMtx_);
  WriteOut();
}

void GTraceSingleThread::FlushOutput() {
  MutexLock lock(traceMtx_);
  output_.Flush();
}

// In a continuous mode the records were printed as they came and are only forgotten here.
// Otherwise the older buffer goes first, which keeps the lines in time order.
void GTraceSingleThread::WriteOut() {
  if (!IsContinuous()) {
    WriteRecords(oldRecords_);
    WriteRecords(records_);
  }
  oldRecords_ = {};
  records_.Clear();
  output_.Flush();
}

GTraceSingleThread::Fetched GTraceSingleThread::WriteRecords(const RecordArea& area) {
  for (uint32_t offset = 0; offset < area.offsets().current;) {
    const Fetched fetched = Fetch(area, offset);
    if (fetched.status != Fetched::Status::kOk) return fetched;
    WriteLine(fetched.record);
    offset = fetched.record.entry.nextEntry;
  }
  return {Fetched::Status::kOk};
}

// A line goes out in one write, so that it stays whole on a stream that others use too.
void GTraceSingleThread::WriteLine(const Record& record) {
  const Entry& entry = record.entry;
  // Raw text goes without a prefix only in the continuous modes; an image decoded in DEFAULT mode
  // shows it with one.
  const bool hasPrefix = entry.type != trace::kRawText || !IsContinuous();
  const bool isShort = mode_ == GTraceMode::CONTINUOUS_SHORT;
  // Rotation may build a header in line_, so it has to come before this record's line is begun
  // there. Short and raw lines do not trigger it.
  if (hasPrefix && !isShort && time_.FormatTime(entry.timestamp.seconds, entry.timestamp.micros)) {
    RotateIfDue();
  }

  TextWriter line(line_);
  if (hasPrefix && isShort) {
    const bool newSecond = time_.FormatShortTime(entry.timestamp.seconds);
    trace::PrintShortPrefix(line, entry, newSecond ? time_.text() : "");
  } else if (hasPrefix) {
    trace::PrintPrefix(line, entry, time_.text(), custmsg());
  }
  trace::PrintData(line, record, slotSize_);
  EndLine(line);
}

// The line end takes the place of the NUL, for which even a line that was cut has room.
void GTraceSingleThread::EndLine(const TextWriter& line) {
  const size_t size = line.text().size();
  line_[size] = '\n';
  output_.Write({line_, size + 1});
}

// WriteLine has just formatted time_, so the header printed after a rotation bears the time of the
// record that caused it.
void GTraceSingleThread::RotateIfDue() {
  if (!output_.IsLogFileReachedLimit() || !output_.RotateLog() || !header_) return;
  TextWriter line(line_);
  trace::PrintHeader(line, *header_, time_.text());
  EndLine(line);
}

// Reading back.

GTraceSingleThread::Fetched GTraceSingleThread::Fetch(const RecordArea& area, uint32_t offset) {
  std::optional<Record> record = area.At(offset);
  if (!record) return {Fetched::Status::kDamaged};
  if (area.isImage()) {
    // In an image the format is an address from the process that saved it, so it is looked up and
    // not followed. An unknown one is returned with its record, so that Dump can print the
    // address.
    const char* format = imageFormats_.LookupFmtStr(record->entry.fmt);
    if (format == nullptr) return {Fetched::Status::kUnknownFormat, *record};
    record->entry.fmt = format;
    // A listed format must also fit this record before it is applied to the stored bytes.
    if (!trace::IsPrintable(record->entry, slotSize_)) return {Fetched::Status::kDamaged};
  }
  return {Fetched::Status::kOk, *record};
}

int GTraceSingleThread::Print(char* buffer, int length) {
  if (length <= 0) return 0;
  TextWriter out({buffer, static_cast<size_t>(length)});
  MutexLock lock(traceMtx_);
  if (header_) {
    trace::TimeText time;
    time.FormatTime(header_->startTime.tv_sec, header_->startTime.tv_usec);
    trace::PrintHeader(out, *header_, time.text());
    out.Append("\n");
  }
  for (const RecordArea* area : {&records_, &oldRecords_}) {
    const RecordArea::Offsets& offsets = area->offsets();
    // With no records current is 0, so the test fails and the chain is skipped. With one record
    // prev is 0 and current lies past it.
    if (offsets.prev < offsets.current) PrintChain(out, *area, offsets.prev);
    if (offsets.lastEntry != 0) PrintChain(out, *area, offsets.lastEntry);
  }
  return out.full() ? length : static_cast<int>(out.asked());
}

std::string GTraceSingleThread::Image() {
  MutexLock lock(traceMtx_);
  if (!records_.allocated()) return {};
  return {records_.bytes().data(), records_.offsets().current};
}

void GTraceSingleThread::PrintChain(TextWriter& out, const RecordArea& area, uint32_t newest) {
  trace::TimeText time;
  // The offset falls with each turn, so the walk ends even when the links of an image form a loop.
  for (uint32_t offset = newest; !out.full();) {
    const auto [status, record] = Fetch(area, offset);
    if (status != Fetched::Status::kOk) return;
    time.FormatTime(record.entry.timestamp.seconds, record.entry.timestamp.micros);
    trace::PrintPrefix(out, record.entry, time.text(), custmsg());
    trace::PrintData(out, record, slotSize_);
    out.Append("\n");
    if (record.entry.prevEntry >= offset) return;  // The first record, or a damaged link.
    offset = record.entry.prevEntry;
  }
}

// Offline decoding.

int GTraceSingleThread::SetBuffer(const char* file, uint32_t size, uint32_t current, uint32_t next,
                                  uint32_t prev, uint32_t lastEntry) {
  if (file == nullptr || size == 0) return EINVAL;
  const trace::OwnedStream stream(std::fopen(file, "rbe"));
  if (!stream) {
    std::printf("ERROR in reading trace data. Invalid file : %s\n", file);
    return EINVAL;
  }
  RecordArea image;
  if (!image.Allocate(size)) {
    std::printf("ERROR in reading trace data. Failed to allocate %u for trace buffer\n", size);
    return ENOMEM;
  }
  // The image is read into a local area, so a short file leaves the present records untouched and
  // the lock is held only for the swap. That swap discards waiting records unprinted.
  if (const size_t read = std::fread(image.bytes().data(), 1, size, stream.get()); read < size) {
    std::printf("ERROR in reading trace data. Failed to read %u bytes. instead read %zu bytes\n",
                size, read);
    return EINVAL;
  }
  image.MarkAsImage({current, next, prev, lastEntry});

  MutexLock lock(traceMtx_);
  records_ = std::move(image);
  oldRecords_ = {};
  traceBufSize_ = std::max(size, kMinBufferSize);
  header_.reset();
  mode_ = GTraceMode::DEFAULT;
  return 0;
}

// The slot size set by Initialize must equal that of the process that stored the records, because
// it tells where their strings lie. The records stay in place afterwards.
int GTraceSingleThread::Dump(const char* formatFile, uint32_t lines) {
  MutexLock lock(traceMtx_);
  output_.UseStdOutForGood();
  int err = imageFormats_.Load(formatFile, lines);
  if (err == 0) {
    const auto [status, record] = WriteRecords(records_);
    if (status == Fetched::Status::kUnknownFormat) {
      std::printf("No fmt string found for %p\n", static_cast<const void*>(record.entry.fmt));
      imageFormats_.DumpFmts();
    } else if (status == Fetched::Status::kDamaged) {
      std::printf("ERROR in dumping trace data. Damaged record or unsuitable format\n");
      err = EINVAL;
    }
  }
  // Reached on failure too, so the lines printed before a damaged record still come out.
  output_.Flush();
  return err;
}

}  // namespace vesk::fs
