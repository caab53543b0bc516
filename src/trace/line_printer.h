// Turns trace records into text.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "trace/record.h"

namespace vesk::fs::trace {

// Appends text to a fixed area, which it keeps NUL-terminated, and drops what does not fit.
class TextWriter {
 public:
  explicit TextWriter(std::span<char> area) : area_(area) { Append(""); }

  void Append(std::string_view text);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The characters asked for, kept or not.
  size_t asked() const { return asked_; }
  bool full() const { return asked_ >= area_.size(); }
  std::string_view text() const;

 private:
  std::span<char> rest() const { return full() ? std::span<char>() : area_.subspan(asked_); }

  std::span<char> area_;
  size_t asked_ = 0;
};

// The description of the process that starts a rotated log file. The texts are not copied.
struct Header {
  const char* hostname = nullptr;
  uint32_t ip = 0;
  uint32_t port = 0;
  uint32_t pid = 0;
  const char* program = nullptr;
  const char* custmsg = nullptr;  // Replaces the module's name in every line.
  timeval startTime = {};
};

// Local time as trace lines show it. The last text is kept, since neighbouring records share it.
class TimeText {
 public:
  // "2024-03-05 14:07:09,0421", in units of 100 microseconds. True when the text has changed.
  bool FormatTime(int64_t seconds, int64_t micros);
  // "14:07:09 ". True when the text has changed.
  bool FormatShortTime(int64_t seconds);

  const char* text() const { return text_; }

 private:
  static constexpr int64_t kShortForm = INT64_MIN;

  bool Remember(int64_t seconds, int64_t units);

  int64_t seconds_ = INT64_MIN;
  int64_t units_ = 0;
  char text_[25] = "";
};

// None of these ends the line.
void PrintHeader(TextWriter& out, const Header& header, const char* time);
// Time, level, module (or `custmsg`, unless null), source and identity.
void PrintPrefix(TextWriter& out, const Entry& entry, const char* time, const char* custmsg);
void PrintShortPrefix(TextWriter& out, const Entry& entry, const char* time);
// The message; nothing when the record's type and length make no sense. A record of an image must
// have passed IsPrintable.
void PrintData(TextWriter& out, const Record& record, size_t slotSize);
// The same for arguments that lie in `data` as `layout` says, which must fit `format`. The control
// characters of their texts are shown as escapes, unless the texts are `raw`: a message that the
// library wrote whole, lines and all.
void PrintArguments(TextWriter& out, std::string_view format, const RecordLayout& layout,
                    std::span<const char> data, bool raw = false);

}  // namespace vesk::fs::trace
