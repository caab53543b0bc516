/*
 * Turns trace records into readable text. PrintHeader describes the traced process, PrintPrefix
 * and PrintShortPrefix write what stands before a message, and PrintData writes the message
 * itself: it works out where the arguments lie, and PrintArguments walks the format and hands each
 * argument to PrintSlot or PrintWord. All of them write through a TextWriter, which cuts at the
 * end of its area but goes on counting. TimeText keeps its last text, so that a repeated time is
 * not formatted again.
 */
#include "trace/line_printer.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/byte_order.h"
#include "base/text.h"
#include "trace/tables.h"

namespace vesk::fs::trace {
namespace {

constexpr int64_t kMicrosPerUnit = 100;

tm LocalTime(time_t seconds) {
  tm local = {};
  localtime_r(&seconds, &local);
  return local;
}

// Prints one value with the flags, width and precision of `conversion`.
template <typename T>
void PrintAs(TextWriter& out, const Conversion& conversion, const char* sizeLetters, T value) {
  // Room enough: ParseConversion takes at most 5 flags, 3 digits of width, a point and 3 digits of
  // precision, so with the "%", "ll", the letter and the NUL the format needs 17 characters.
  char format[32];
  TextWriter writer(format);
  writer.Append("%");
  writer.Append(conversion.options);
  writer.Append(sizeLetters);
  writer.Append({&conversion.letter, 1});
  out.Printf(format, value);
}

// The conversions that most formats use, without the cost of a printf. False for the others.
bool PrintPlainWord(TextWriter& out, const Conversion& conversion, uint64_t word, bool as32Bits) {
  if (!conversion.options.empty()) return false;
  // The longest result is a 64-bit value in octal, 22 digits, so to_chars cannot run out of room.
  char text[24];
  std::to_chars_result end;
  switch (conversion.letter) {
    case 'd':
    case 'i':
      end = std::to_chars(std::begin(text), std::end(text),
                          as32Bits ? static_cast<int32_t>(word) : static_cast<int64_t>(word));
      break;
    case 'u':
    case 'x':
    case 'o':
      end = std::to_chars(std::begin(text), std::end(text),
                          as32Bits ? static_cast<uint32_t>(word) : word,
                          conversion.letter == 'u'   ? 10
                          : conversion.letter == 'x' ? 16
                                                     : 8);
      break;
    default:
      return false;
  }
  out.Append({std::begin(text), end.ptr});
  return true;
}

// Words arrive widened to 64 bits. An int of -1 has all bits set and passes the signed half of the
// test, so "%d" gives -1 and "%x" gives ffffffff. 5000000000 passes neither half and is printed in
// full even by a plain "%d".
void PrintWord(TextWriter& out, const Conversion& conversion, uint64_t word) {
  // A plain "%d" or "%x" shows 32 bits, unless that would lose some.
  const bool fits32 =
      word <= UINT32_MAX || static_cast<int64_t>(word) == static_cast<int32_t>(word);
  if (conversion.kind == Conversion::Kind::kInteger &&
      PrintPlainWord(out, conversion, word, !conversion.wide && fits32)) {
    return;
  }
  if (conversion.kind == Conversion::Kind::kPointer) {
    PrintAs(out, conversion, "", reinterpret_cast<void*>(word));
  } else if (conversion.letter == 'c' || (!conversion.wide && fits32)) {
    // printf takes an int for "%c", so a 'c' comes here whatever its size letters or its word.
    PrintAs(out, conversion, "", static_cast<int>(word));
  } else {
    PrintAs(out, conversion, "ll", static_cast<unsigned long long>(word));
  }
}

// A text that a caller gave, a user's or a file's name say, could otherwise end the line and forge
// the next one: its control characters are shown as escapes.
std::string_view Escaped(std::string_view text, std::span<char> buffer) {
  // Text with nothing to escape comes back as the same view. Otherwise the result lies in
  // `buffer`, which must outlive it and cuts what does not fit.
  if (std::ranges::none_of(text, IsControlToEscape)) return text;
  TextWriter out(buffer);
  char escape[5];
  for (const char c : text) {
    out.Append(IsControlToEscape(c) ? EscapeOf(c, escape) : std::string_view(&c, 1));
  }
  return out.text();
}

void PrintSlot(TextWriter& out, const Conversion& conversion, std::span<const char> slot,
               bool raw) {
  // A slot of an image need not end with a NUL.
  std::string_view kept(slot.data(), strnlen(slot.data(), slot.size() - 1));
  char escaped[kRawTextSlots * kMaxSlotWords * kWordSize];
  if (!raw) kept = Escaped(kept, escaped);
  if (conversion.options.empty()) return out.Append(kept);
  // printf needs a NUL at the end, which a view does not promise, hence the copy.
  char text[sizeof escaped];
  TextWriter(text).Append(kept);
  PrintAs(out, conversion, "", text);
}

}  // namespace

void TextWriter::Append(std::string_view text) {
  if (const std::span<char> to = rest(); !to.empty()) {
    to[text.copy(to.data(), to.size() - 1)] = '\0';
  }
  // Counts the full length even after a cut: 10 characters into an empty area of 8 bytes store 7
  // and a NUL, `asked_` becomes 10, and text() returns the 7.
  asked_ += text.size();
}

void TextWriter::Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf returns the length that the whole text would have, so this counts as Append does; an
  // error counts as nothing.
  asked_ += std::max(0, std::vsnprintf(rest().data(), rest().size(), format, arguments));
  va_end(arguments);
}

std::string_view TextWriter::text() const {
  return {area_.data(), area_.empty() ? 0 : std::min(asked_, area_.size() - 1)};
}

bool TimeText::Remember(int64_t seconds, int64_t units) {
  const bool changed = seconds != seconds_ || units != units_;
  seconds_ = seconds;
  units_ = units;
  return changed;
}

bool TimeText::FormatTime(int64_t seconds, int64_t micros) {
  // Compares at the precision shown: 123456 and 123499 microseconds both give 1234, so the second
  // call returns false and leaves the text alone.
  if (!Remember(seconds, micros / kMicrosPerUnit)) return false;
  const tm local = LocalTime(seconds);
  TextWriter(text_).Printf("%04u-%02u-%02u %02u:%02u:%02u,%04lu", local.tm_year + 1900u,
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec, units_);
  return true;
}

bool TimeText::FormatShortTime(int64_t seconds) {
  // The constant takes the place of the units, so only a new second makes a new text.
  if (!Remember(seconds, kShortForm)) return false;
  const tm local = LocalTime(seconds);
  TextWriter(text_).Printf("%02u:%02u:%02u ", local.tm_hour, local.tm_min, local.tm_sec);
  return true;
}

void PrintHeader(TextWriter& out, const Header& header, const char* time) {
  const auto orNull = [](const char* text) { return text != nullptr ? text : "NULL"; };
  const uint32_t ip = header.ip;
  // The first number of the address is in the highest byte: 0x7f000001 prints as 127.0.0.1.
  out.Printf("%s Program: %s on Host: %s IP: %u.%u.%u.%u, Port: %u, PID: %u", time,
             orNull(header.program), orNull(header.hostname), ip >> 24, (ip >> 16) & 0xff,
             (ip >> 8) & 0xff, ip & 0xff, header.port, header.pid);
}

void PrintPrefix(TextWriter& out, const Entry& entry, const char* time, const char* custmsg) {
  const ModuleDescription& module = Describe(entry.module);
  char identity[64];
  module.printIDBuf(identity, sizeof(identity), entry.userDefID);
  out.Printf("%s %s %s %s:%u %s", time, LevelInfo[static_cast<size_t>(entry.level)],
             custmsg != nullptr ? custmsg : module.name, FileIdInfo(entry.source.fileId),
             entry.source.lineNo, identity);
}

void PrintShortPrefix(TextWriter& out, const Entry& entry, const char* time) {
  out.Printf("%s%s:%u ", time, FileIdInfo(entry.source.fileId), entry.source.lineNo);
}

void PrintData(TextWriter& out, const Record& record, size_t slotSize) {
  // Without arguments the format is copied as it stands and its "%" signs are not interpreted.
  if (record.entry.type == kNoArguments) return out.Append(record.entry.fmt);
  const std::optional<RecordLayout> layout = RecordLayout::Of(record.entry, slotSize);
  if (layout) {
    PrintArguments(out, record.entry.fmt, *layout, record.data, record.entry.type == kRawText);
  }
}

void PrintArguments(TextWriter& out, std::string_view format, const RecordLayout& layout,
                    std::span<const char> data, bool raw) {
  // The data holds all string slots first and the words after them, whatever their order in the
  // format. For "%d %s %d" with slots of 32 bytes, the string is at 0 and the first word at 32.
  // `layout` must belong to `format`, since the conversions alone move the two pointers.
  const char* slot = data.data();
  const char* word = slot + layout.arguments.strings * layout.slotSize;
  for (size_t percent; (percent = format.find('%')) != format.npos;) {
    out.Append(format.substr(0, percent));
    const Conversion conversion = ParseConversion(format.substr(percent));
    format.remove_prefix(percent + conversion.size);
    if (conversion.kind == Conversion::Kind::kPercent) {
      out.Append("%");
    } else if (conversion.kind == Conversion::Kind::kString) {
      PrintSlot(out, conversion, {slot, layout.slotSize}, raw);
      slot += layout.slotSize;
    } else {
      PrintWord(out, conversion, LoadLe<uint64_t>(word));
      word += kWordSize;
    }
  }
  // What follows the last conversion, or the whole format if it has none.
  out.Append(format);
}

}  // namespace vesk::fs::trace
