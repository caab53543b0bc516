#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "trace/format_table.h"
#include "trace/line_printer.h"
#include "trace/log_output.h"
#include "trace/record.h"

namespace vesk::fs {

// Any other value behaves as DEFAULT.
enum class GTraceMode : uint8_t {
  DEFAULT = 0,           // Records wait until the buffer is written out.
  CONTINUOUS = 1,        // Each is printed as it comes.
  CONTINUOUS_SHORT = 2,  // The same, without level, module and identity.
};

// One buffer of trace records with its output. Storing a record copies its arguments; text is made
// when the buffer is written out: when it is full, for a FATAL or ERROR record, and by Dump.
//
// Owned by a GTrace. Thread-safe; no other lock of the library is taken under its own.
class GTraceSingleThread {
 public:
  using Entry = trace::Entry;
  using Header = trace::Header;

  static constexpr uint32_t kMinBufferSize = 1024;
  static constexpr uint32_t kDefaultSlotSize = 64;

  struct Options {
    uint32_t size = kMinBufferSize;  // Allocated by the first record.
    GTraceMode mode = GTraceMode::DEFAULT;
    const char* logFile = nullptr;          // Null: standard error.
    uint32_t maxLogSize = 0;                // In MiB, for the log file and its copies together.
    uint32_t maxstrlen = kDefaultSlotSize;  // The bytes of a string's slot: 8 to 128, by eights.
    bool useStdOut = false;                 // Standard output in place of standard error.
  };

  // Comes before any use by other threads. Returns 0, or EINVAL when the log cannot be created.
  [[nodiscard]] int Initialize(const Options& options) EXCLUDES(traceMtx_);

  void SetHeader(const Header& header) EXCLUDES(traceMtx_);
  // Entering a continuous mode first writes out what has waited.
  void SetMode(GTraceMode mode) EXCLUDES(traceMtx_);
  // Sends the output to a stream that stays the caller's; `changePerms` makes its file private.
  void SetFile(FILE* stream, bool changePerms) EXCLUDES(traceMtx_);
  // Returns 0, EINVAL below kMinBufferSize, or ENOMEM. No record is lost.
  [[nodiscard]] int Resize(uint32_t size) EXCLUDES(traceMtx_);

  uint32_t slotSize() const { return slotSize_; }

  // Stores a record. `entry` gives the level, module, source, identity and format, and `arguments`
  // are as `signature` says.
  void Append(Entry entry, trace::Signature signature, const trace::Argument* arguments)
      EXCLUDES(traceMtx_);
  // Switches to CONTINUOUS and prints a line without a prefix, cut to four slots.
  void AppendRawText(const char* text) EXCLUDES(traceMtx_);

  // Writes out the waiting records, empties the buffer and flushes the output.
  void Dump() EXCLUDES(traceMtx_);
  void FlushOutput() EXCLUDES(traceMtx_);

  // Writes the header line and the records, newest first, into `buffer`, and keeps them. Returns
  // the length of the text, or `length` when it was cut.
  int Print(char* buffer, int length) EXCLUDES(traceMtx_);

  // The bytes of the records from offset 0 to the end of the last one, as a saved image of the
  // buffer holds them.
  std::string Image() EXCLUDES(traceMtx_);

  // Offline decoding. Failures are described on standard output.

  // Replaces the records with the image that another process saved. Returns 0, EINVAL or ENOMEM.
  [[nodiscard]] int SetBuffer(const char* file, uint32_t size, uint32_t current, uint32_t next,
                              uint32_t prev, uint32_t lastEntry) EXCLUDES(traceMtx_);
  // Prints the image on standard output, where the output then stays, with the first `lines`
  // formats of `formatFile`. Stops, and returns 0, at a format that is not listed. Returns EINVAL
  // for a bad file, a damaged record, or a format that does not fit its record.
  [[nodiscard]] int Dump(const char* formatFile, uint32_t lines) EXCLUDES(traceMtx_);

 private:
  // A record whose format can be used, or the reason why there is none.
  struct Fetched {
    enum class Status { kOk, kDamaged, kUnknownFormat };

    Status status = Status::kDamaged;
    trace::Record record = {};
  };

  bool IsContinuous() const REQUIRES(traceMtx_);
  void SwitchMode(GTraceMode mode) REQUIRES(traceMtx_);

  void Store(Entry entry, const trace::RecordLayout& layout, const trace::Argument* arguments)
      REQUIRES(traceMtx_);
  void StoreAsText(Entry entry, trace::Signature signature, const trace::Argument* arguments)
      REQUIRES(traceMtx_);
  bool MakeRoom(size_t words) REQUIRES(traceMtx_);
  void FlushEntry(const trace::Record& record) REQUIRES(traceMtx_);

  void WriteOut() REQUIRES(traceMtx_);
  // Returns what it stopped at, or kOk at the end.
  Fetched WriteRecords(const trace::RecordArea& area) REQUIRES(traceMtx_);
  void WriteLine(const trace::Record& record) REQUIRES(traceMtx_);
  void EndLine(const trace::TextWriter& line) REQUIRES(traceMtx_);
  void RotateIfDue() REQUIRES(traceMtx_);

  Fetched Fetch(const trace::RecordArea& area, uint32_t offset) REQUIRES(traceMtx_);
  void PrintChain(trace::TextWriter& out, const trace::RecordArea& area, uint32_t newest)
      REQUIRES(traceMtx_);
  const char* custmsg() const REQUIRES(traceMtx_) { return header_ ? header_->custmsg : nullptr; }

  uint32_t slotSize_ = kDefaultSlotSize;  // Constant after Initialize.

  Mutex traceMtx_;
  uint32_t traceBufSize_ GUARDED_BY(traceMtx_) = kMinBufferSize;
  trace::RecordArea records_ GUARDED_BY(traceMtx_);
  trace::RecordArea oldRecords_ GUARDED_BY(traceMtx_);  // From before Resize, until written out.
  GTraceMode mode_ GUARDED_BY(traceMtx_) = GTraceMode::DEFAULT;
  std::optional<Header> header_ GUARDED_BY(traceMtx_);
  trace::LogOutput output_ GUARDED_BY(traceMtx_);
  trace::TimeText time_ GUARDED_BY(traceMtx_);
  trace::FormatTable imageFormats_ GUARDED_BY(traceMtx_);
  // Not on the stack, because threads with small stacks trace too.
  char line_[4096] GUARDED_BY(traceMtx_);
  // Where StoreAsText makes the message, apart from line_, which a write-out for room uses.
  char arguments_[trace::kMaxRecordWords * trace::kWordSize] GUARDED_BY(traceMtx_);
  char message_[trace::kRawTextSlots * trace::kMaxSlotWords * trace::kWordSize]
      GUARDED_BY(traceMtx_);
};

}  // namespace vesk::fs
