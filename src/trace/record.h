// Trace records as they lie in a buffer, and in a saved image of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "trace/format.h"
#include "trace/modules.h"
#include "trace/source_files.h"

namespace vesk::fs::trace {

inline constexpr size_t kWordSize = sizeof(uint64_t);
inline constexpr size_t kRawTextSlots = 4;

// The order of a record's arguments. Codes 1 to 16 stand for that many integers.
enum RecordType : uint8_t {
  kNoArguments = 0,
  kMostIntegers = 16,
  kStringThenIntegers = 17,
  kTwoStringsThenIntegers = 18,
  kFourStrings = 19,
  kThreeStrings = 20,
  kIntegersThenString = 21,
  kIntegersThenTwoStrings = 22,
  kRawText = 23,  // One text over kRawTextSlots slots, printed without a prefix.
  // Only the format tells. Never written, since decoders of images know only the types above;
  // read, so that images that hold it still print.
  kAnyOrder = 24,
};

// kAnyOrder when the arguments fit no other type: such a record keeps its message as text.
RecordType TypeOf(Signature signature);

// A message kept as text, in one piece for each string slot that it needs, up to kRawTextSlots.
struct TextPieces {
  Argument pieces[kRawTextSlots];
  const char* format;  // "%s" once for each piece.
};

// The pieces of `message` for slots of `slotSize` bytes; what does not fit is left out.
TextPieces CutIntoSlots(std::string_view message, size_t slotSize);

// The head of a record. A slot for each string follows it, then a word for each integer.
struct Entry {
  TraceLevel level;
  Module module;
  uint8_t length;  // In words, after the head.
  uint8_t type;
  struct {
    FileId fileId;
    uint16_t lineNo;
  } source;
  uint32_t nextEntry;  // The offset just past this record.
  uint32_t prevEntry;
  struct {
    int64_t seconds;
    int64_t micros;
  } timestamp;
  uint64_t userDefID;
  const char* fmt;  // A literal of the process that wrote the record.
};

static_assert(sizeof(Entry) == 48);

constexpr size_t RecordSize(size_t words) { return sizeof(Entry) + words * kWordSize; }

// A view of one record whose level, module and file exist.
struct Record {
  Entry entry;
  std::span<const char> data;
};

// Where a record keeps its arguments.
struct RecordLayout {
  Signature arguments;
  size_t slotSize;

  // Nothing for an unknown type, or a length that the type does not allow.
  static std::optional<RecordLayout> Of(const Entry& entry, size_t slotSize);

  size_t words() const { return arguments.strings * (slotSize / kWordSize) + arguments.integers(); }
};

// Whether a record of an image has an argument of the right kind for each conversion of its format.
bool IsPrintable(const Entry& entry, size_t slotSize);

// Records, back to back from offset 0. Not thread-safe.
class RecordArea {
 public:
  // The positions that are saved beside an image.
  struct Offsets {
    uint32_t current = 0;  // Where the next record starts.
    uint32_t next = 0;
    uint32_t prev = 0;       // The last record.
    uint32_t lastEntry = 0;  // The end of a second chain of records; 0 for none.
  };

  // False when memory has run out.
  [[nodiscard]] bool Allocate(uint32_t size);
  bool allocated() const { return bytes_ != nullptr; }

  // An image is filled in through bytes(). Nothing in it is trusted, its format addresses least.
  void MarkAsImage(Offsets offsets);
  bool isImage() const { return isImage_; }
  std::span<char> bytes() { return {bytes_.get(), size_}; }

  const Offsets& offsets() const { return offsets_; }
  bool HasRoomFor(size_t words) const { return offsets_.current + RecordSize(words) < size_; }

  // Links in a record, for which there must be room, and returns the place of its arguments.
  std::span<char> AllocEntry(Entry entry);

  // Nothing when no sound record lies there.
  std::optional<Record> At(uint32_t offset) const;

  void Clear() { offsets_ = {.lastEntry = offsets_.lastEntry}; }

 private:
  std::unique_ptr<char[]> bytes_;
  uint32_t size_ = 0;
  Offsets offsets_;
  bool isImage_ = false;
};

// Copies the arguments into the `data` of a new record.
void StoreArguments(const RecordLayout& layout, const Argument* arguments, std::span<char> data);

}  // namespace vesk::fs::trace
