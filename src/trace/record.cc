/*
 * Maps argument lists to record types and back, and keeps the records in one block of bytes. For
 * writing, TypeOf picks a type from a signature, AllocEntry links in the head, and StoreArguments
 * fills the space that AllocEntry returns. For reading, At checks a head's bounds,
 * RecordLayout::Of rebuilds the signature from type and length, and IsPrintable holds the format
 * against it. Both directions share kPatterns, so a changed row changes how existing images are
 * read.
 */
#include "trace/record.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vesk::fs::trace {
namespace {

// Strings that stand together among the integers.
struct Pattern {
  RecordType type;
  uint8_t strings;
  bool integersFirst;
  uint8_t minIntegers;
  uint8_t maxIntegers;

  constexpr bool Allows(size_t integers) const {
    return integers >= minIntegers && integers <= maxIntegers;
  }
  // Bit i of the mask stands for argument i. Two strings after three integers give 0b11 << 3, or
  // 0b11000.
  constexpr Signature With(size_t integers) const {
    return {.count = static_cast<uint8_t>(strings + integers),
            .strings = strings,
            .stringMask = ((1u << strings) - 1) << (integersFirst ? integers : 0)};
  }
};

// Rows with integers first need at least one: with none, their mask would equal that of the
// strings-first row.
constexpr Pattern kPatterns[] = {
    {kStringThenIntegers, 1, false, 0, kMostIntegers},
    {kTwoStringsThenIntegers, 2, false, 0, kMostIntegers},
    {kFourStrings, 4, false, 0, 0},
    {kThreeStrings, 3, false, 0, 0},
    {kIntegersThenString, 1, true, 1, kMostIntegers},
    {kIntegersThenTwoStrings, 2, true, 1, kMostIntegers},
};

void StoreString(const Argument& argument, std::span<char> slot) {
  const auto* text = reinterpret_cast<const char*>(argument.word);
  // The limit also holds for strnlen, so the text needs no NUL of its own within `argument.size`.
  const size_t most = std::min(argument.size, slot.size() - 1);
  if (text == nullptr) text = "(nil)";
  const size_t length = strnlen(text, most);
  std::memcpy(slot.data(), text, length);
  slot[length] = slot.back() = '\0';
}

}  // namespace

RecordType TypeOf(Signature signature) {
  const size_t integers = signature.integers();
  if (signature.strings == 0 && integers <= kMostIntegers) return static_cast<RecordType>(integers);
  for (const Pattern& pattern : kPatterns) {
    // The integer counts agree already, so equal masks also mean equally many strings.
    if (pattern.Allows(integers) && pattern.With(integers).stringMask == signature.stringMask) {
      return pattern.type;
    }
  }
  return kAnyOrder;
}

TextPieces CutIntoSlots(std::string_view message, size_t slotSize) {
  static constexpr const char* kFormats[kRawTextSlots] = {"%s", "%s%s", "%s%s%s", "%s%s%s%s"};
  TextPieces text;
  size_t count = 0;
  // The body runs once even for an empty message, so `count - 1` is a valid index below. With
  // slots of 16 bytes, 40 characters become pieces of 15, 15 and 10.
  do {
    const std::string_view piece = message.substr(0, slotSize - 1);
    message.remove_prefix(piece.size());
    text.pieces[count++] = Argument::Of(piece);
  } while (!message.empty() && count < kRawTextSlots);
  text.format = kFormats[count - 1];
  return text;
}

std::optional<RecordLayout> RecordLayout::Of(const Entry& entry, size_t slotSize) {
  const size_t slotWords = slotSize / kWordSize;
  RecordLayout layout{.arguments = {}, .slotSize = slotSize};
  if (entry.type <= kMostIntegers) {
    layout.arguments.count = entry.type;
  } else if (entry.type == kRawText) {
    layout = {SignatureOf("%s"), kRawTextSlots * slotSize};
  } else if (entry.type == kAnyOrder) {
    layout.arguments = SignatureOf(entry.fmt);
  } else {
    const auto* pattern = std::ranges::find(kPatterns, entry.type, &Pattern::type);
    if (pattern == std::end(kPatterns)) return std::nullopt;
    // With 8-word slots, one string and a length of 5, 5 - 8 wraps around to far above
    // kMostIntegers, and Allows refuses it.
    const size_t integers = entry.length - pattern->strings * slotWords;  // Huge when negative.
    if (!pattern->Allows(integers)) return std::nullopt;
    layout.arguments = pattern->With(integers);
  }
  // Keeps later reads of the arguments inside the record's data. A length above the need is
  // accepted here.
  if (layout.words() > entry.length) return std::nullopt;
  return layout;
}

bool IsPrintable(const Entry& entry, size_t slotSize) {
  // No conversion is carried out for these.
  if (entry.type == kNoArguments || entry.type > kAnyOrder) return true;
  const std::optional<RecordLayout> layout = RecordLayout::Of(entry, slotSize);
  if (!layout) return false;
  const Signature& arguments = layout->arguments;
  const Signature wanted = SignatureOf(entry.fmt);
  // Only the arguments that the format consumes are compared: two conversions give 0b11, and a
  // third argument may be of either kind.
  const uint64_t used = (uint64_t{1} << wanted.count) - 1;
  return wanted.valid && wanted.count <= arguments.count &&
         wanted.stringMask == (arguments.stringMask & used);
}

bool RecordArea::Allocate(uint32_t size) {
  *this = {};
  // On failure `size_` stays 0, so HasRoomFor refuses any record.
  bytes_.reset(new (std::nothrow) char[size]);
  if (allocated()) size_ = size;
  return allocated();
}

void RecordArea::MarkAsImage(Offsets offsets) {
  offsets_ = offsets;
  isImage_ = true;
}

std::span<char> RecordArea::AllocEntry(Entry entry) {
  // The caller must have asked HasRoomFor, as subspan checks nothing. At offset 0, ten words take
  // 48 + 80 bytes, so the next record starts at 128.
  const std::span<char> record = bytes().subspan(offsets_.current, RecordSize(entry.length));
  entry.prevEntry = offsets_.prev;
  offsets_.prev = offsets_.current;
  offsets_.current += record.size();
  entry.nextEntry = offsets_.current;
  std::memcpy(record.data(), &entry, sizeof(entry));
  return record.subspan(sizeof(entry));
}

std::optional<Record> RecordArea::At(uint32_t offset) const {
  if (offset % kWordSize != 0 || offset + sizeof(Entry) > size_) return std::nullopt;
  Entry entry;
  std::memcpy(&entry, &bytes_[offset], sizeof(entry));
  // `nextEntry` must lie past this record's data and inside the area, so the data can be read and
  // a walk along the links moves forward. Type and format are not checked here.
  if (entry.nextEntry < offset + RecordSize(entry.length) || entry.nextEntry > size_ ||
      entry.level >= TraceLevel::Total || entry.module >= Module::Total ||
      FileIdInfo(entry.source.fileId) == nullptr) {
    return std::nullopt;
  }
  return Record{entry, {bytes_.get() + offset + sizeof(entry), entry.length * kWordSize}};
}

void StoreArguments(const RecordLayout& layout, const Argument* arguments, std::span<char> data) {
  char* slot = data.data();
  // Slots come first and words after them, whatever the order of the arguments. Two integers and
  // then a string, with 16-byte slots, put the string at 0 and the integers at 16 and 24.
  char* word = slot + layout.arguments.strings * layout.slotSize;
  for (size_t i = 0; i < layout.arguments.count; ++i) {
    if (layout.arguments.IsString(i)) {
      StoreString(arguments[i], {slot, layout.slotSize});
      slot += layout.slotSize;
    } else {
      std::memcpy(word, &arguments[i].word, kWordSize);
      word += kWordSize;
    }
  }
}

}  // namespace vesk::fs::trace
