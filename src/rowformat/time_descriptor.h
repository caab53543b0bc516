// The times in a document, and their serialized form. Each is stored against a reference: the row
// time at the top level, and the update time of the enclosing field below it.
//
// The RowColSerialize operations store at `out`, which has room for kMaxSize + kStoreSlack bytes,
// and return the end. The ParseFromRowCol ones read missing bytes as zero and leave it to the
// reader's own state to tell.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "rowformat/byte_streams.h"

namespace vesk::fs {

struct TimeAndUniq {
  constexpr int64_t Time() const { return static_cast<int64_t>(time_); }
  constexpr uint32_t Uniq() const { return uniq_; }
  constexpr bool IsValid() const { return (time_ | uniq_) != 0; }

  bool operator==(const TimeAndUniq&) const = default;
  constexpr std::strong_ordering operator<=>(const TimeAndUniq& other) const {
    return time_ != other.time_ ? Time() <=> other.Time() : uniq_ <=> other.uniq_;
  }

  // A time past 48 bits would read back as another time, so writers refuse it.
  static constexpr uint64_t kMaxStoredTime = (uint64_t{1} << 48) - 1;
  constexpr bool CanBeStored() const { return time_ <= kMaxStoredTime; }

  uint64_t time_ = 0;  // 48 bits are stored.
  uint32_t uniq_ = 0;  // Orders equal times.
};

// Stands for the reference time, and so in the end for the time that the server gives the row.
inline constexpr TimeAndUniq kRowTimeMarker = {1, 0};

// What a reader makes of a time that is stored against `reference`.
constexpr const TimeAndUniq& ResolveTime(const TimeAndUniq& time, const TimeAndUniq& reference) {
  return time == kRowTimeMarker && reference.IsValid() ? reference : time;
}

// How one time is written against a reference: a code of three bits for the time, and above it one
// of two bits for the uniquifier.
class TimeCodes {
 public:
  static constexpr int kBits = 5;
  static constexpr size_t kMaxSize = 10;

  // The shortest form.
  TimeCodes(const TimeAndUniq& time, const TimeAndUniq& reference);
  // From the low bits of a stored number.
  explicit TimeCodes(uint32_t bits) : timeCode_(bits & 7), uniqCode_(bits >> 3 & 3) {}

  uint32_t bits() const { return timeCode_ | uniqCode_ << 3; }
  uint32_t size() const;

  char* WriteTime(char* out, const TimeAndUniq& time, const TimeAndUniq& reference) const;
  TimeAndUniq ReadTime(DocByteReader* reader, const TimeAndUniq& reference) const;

 private:
  uint8_t timeCode_;
  uint8_t uniqCode_;
};

// The head of a serialized document: a byte of flags, then the row time and its uniquifier, each
// unless it is zero.
class RootTimeDescriptor {
 public:
  static constexpr size_t kMaxSize = 11;
  static constexpr uint8_t JsonRowColVersion0 = 0;

  static constexpr uint8_t TimeStampMask = 0x01;
  static constexpr int UniqSizeShift = 1;
  static constexpr uint8_t UniqSizeMask = 0x06;
  static constexpr uint8_t HasDeletesMask = 0x08;
  static constexpr uint8_t HasCompressionMask = 0x10;
  static constexpr int VersionShift = 5;

  static bool HasValidTimeDescriptor(uint8_t headerByte) { return headerByte & TimeStampMask; }

  const TimeAndUniq& GetTimestamp() const { return timeStamp_; }
  void SetTimestamp(const TimeAndUniq& time) { timeStamp_ = time; }
  bool HasDeletes() const { return hasDeletes_; }
  void SetHasDeletes(bool hasDeletes) { hasDeletes_ = hasDeletes; }
  bool HasCompression() const { return hasCompression_; }
  void SetHasCompression(bool hasCompression) { hasCompression_ = hasCompression; }
  uint8_t GetVersion() const { return version_; }
  void SetVersion(uint8_t version) { version_ = version; }
  void Reset() { *this = {}; }

  uint32_t GetRowColSerializedSize() const { return 1 + TimeWidth() + UniqWidth(); }
  // Returns null for a row time past 48 bits.
  char* RowColSerialize(char* out) const;
  // A time or uniquifier that the bytes lack stays as it was.
  void ParseFromRowCol(DocByteReader* reader);

 private:
  uint32_t TimeWidth() const;
  uint32_t UniqWidth() const { return timeStamp_.uniq_ == 0 ? 0 : WidthOf(timeStamp_.uniq_); }

  TimeAndUniq timeStamp_;
  bool hasDeletes_ = false;
  bool hasCompression_ = false;
  uint8_t version_ = JsonRowColVersion0;
};

enum TimeStampType {
  TimeStampTypeCreateTime,
  TimeStampTypeUpdateTime,
  TimeStampTypeDeleteTime,
  TimeStampTypeMax,
};

enum TimeStampState { NotValid, ValidWithRefTime, ValidWithExternalTime };

// The three times of a document or a field. Serialized: a byte with a TimeStampState in two bits
// for each; if any is external, a uint16 with their TimeCodes, and then those times.
class TimeDescriptor {
 public:
  static constexpr size_t kMaxSize = 3 + TimeStampTypeMax * TimeCodes::kMaxSize;

  TimeDescriptor() = default;
  TimeDescriptor(const TimeAndUniq& create, const TimeAndUniq& update, const TimeAndUniq& del) {
    SetCreateTime(create);
    SetUpdateTime(update);
    SetDeleteTime(del);
  }

  const TimeAndUniq& GetCreateTime() const { return times_[TimeStampTypeCreateTime]; }
  const TimeAndUniq& GetUpdateTime() const { return times_[TimeStampTypeUpdateTime]; }
  const TimeAndUniq& GetDeleteTime() const { return times_[TimeStampTypeDeleteTime]; }
  void SetCreateTime(const TimeAndUniq& time) { Set(TimeStampTypeCreateTime, time); }
  void SetUpdateTime(const TimeAndUniq& time) { Set(TimeStampTypeUpdateTime, time); }
  void SetDeleteTime(const TimeAndUniq& time) { Set(TimeStampTypeDeleteTime, time); }
  void ResetCreateTime() { SetCreateTime({}); }
  void ResetUpdateTime() { SetUpdateTime({}); }
  void ResetDeleteTime() { SetDeleteTime({}); }

  bool IsDeleteMarker() const { return GetDeleteTime().IsValid() && !GetCreateTime().IsValid(); }
  bool operator==(const TimeDescriptor&) const = default;

  // Without `storeFullTs`, every valid time is written as equal to the reference.
  uint32_t GetRowColSerializedSize(const TimeAndUniq& reference, bool storeFullTs) const {
    return storeFullTs ? FullSize(reference) : 1;
  }

  // Returns null for an external time without a valid reference, or past 48 bits.
  [[gnu::always_inline]] char* RowColSerialize(char* out, const TimeAndUniq& reference,
                                               bool storeFullTs) const {
    if (storeFullTs) return WriteFull(out, reference);
    *out = static_cast<char>(impliedStates_);
    return out + 1;
  }

  // Returns 0, or EINVAL for an external time without a valid reference.
  [[nodiscard]] int ParseFromRowCol(DocByteReader* reader, const TimeAndUniq& reference) {
    const uint8_t states = reader->ReadByte();
    if (states & ~kAllImplied) return ReadFull(reader, states, reference);
    const TimeAndUniq implied = Implied(reference);
#pragma GCC unroll 3
    for (int type = 0; type < TimeStampTypeMax; ++type) {
      times_[type] = StateIn(states, type) == NotValid ? TimeAndUniq() : implied;
    }
    impliedStates_ = states;
    return 0;
  }

 private:
  static constexpr int kStateBits = 2;
  static constexpr uint8_t kAllImplied = 0b01'01'01;  // Three times ValidWithRefTime.

  static TimeAndUniq Implied(const TimeAndUniq& reference) {
    return reference.IsValid() ? reference : kRowTimeMarker;
  }
  static int StateIn(uint8_t states, int type) { return states >> kStateBits * type & 3; }

  void Set(int type, const TimeAndUniq& time) {
    const int state = ValidWithRefTime << kStateBits * type;
    impliedStates_ = time.IsValid() ? impliedStates_ | state : impliedStates_ & ~state;
    times_[type] = time;
  }

  uint32_t FullSize(const TimeAndUniq& reference) const;
  char* WriteFull(char* out, const TimeAndUniq& reference) const;
  int ReadFull(DocByteReader* reader, uint8_t states, const TimeAndUniq& reference);

  std::array<TimeAndUniq, TimeStampTypeMax> times_;
  uint8_t impliedStates_ = 0;  // The state byte if every valid time is equal to the reference.
};

}  // namespace vesk::fs
