/*
 * Packs times into few bytes by storing them relative to a reference that writer and reader must
 * both supply. For each time a state is chosen first; just the times that neither equal the
 * reference nor stand for it get codes and bytes of their own. The root descriptor has no
 * reference to lean on and stores its time whole. The size functions repeat the choices of the
 * writers, so a change to one needs the same change in the other and in the reader.
 */
#include "rowformat/time_descriptor.h"

#include <optional>

namespace vesk::fs {
namespace {

constexpr uint32_t kAbsoluteTimeBytes = 6;

// The codes between the first two are for a time 1, 2 or 4 bytes after the reference; those above
// them for a time 4, 2 or 1 bytes before it.
constexpr uint8_t kSameTime = 0;
constexpr uint8_t kAbsoluteTime = 4;
constexpr uint8_t kTimeCodes = 8;
constexpr uint32_t kTimeWidths[kTimeCodes] = {0, 1, 2, 4, kAbsoluteTimeBytes, 4, 2, 1};

// Picks the narrowest form. The subtractions are unsigned, so one in the wrong direction normally
// wraps to a huge number and fails its test. Against a reference of 1000, the time 1300 is 300
// after and gets code 2; 700 is 300 before and gets code 8 - 2 = 6, also two bytes wide.
uint8_t TimeCodeOf(const TimeAndUniq& time, const TimeAndUniq& reference) {
  if (time.time_ == reference.time_ || time == kRowTimeMarker) return kSameTime;
  if (const uint64_t after = time.time_ - reference.time_; after <= UINT32_MAX) {
    return CodeOfWidth(WidthOf(after));
  }
  if (const uint64_t before = reference.time_ - time.time_; before <= UINT32_MAX) {
    return kTimeCodes - CodeOfWidth(WidthOf(before));
  }
  return kAbsoluteTime;
}

// The uniquifier is stored as itself, not as a difference. Code 0 means that it is the
// reference's, not that it is zero.
uint8_t UniqCodeOf(const TimeAndUniq& time, const TimeAndUniq& reference) {
  if (time.uniq_ == reference.uniq_ || time == kRowTimeMarker) return 0;
  return CodeOfWidth(WidthOf(time.uniq_));
}

// Validity is tested first, so an unset time stays NotValid even if the reference is unset too.
TimeStampState StateOf(const TimeAndUniq& time, const TimeAndUniq& reference) {
  if (!time.IsValid()) return NotValid;
  return time == reference || time == kRowTimeMarker ? ValidWithRefTime : ValidWithExternalTime;
}

}  // namespace

TimeCodes::TimeCodes(const TimeAndUniq& time, const TimeAndUniq& reference)
    : timeCode_(TimeCodeOf(time, reference)), uniqCode_(UniqCodeOf(time, reference)) {}

uint32_t TimeCodes::size() const { return kTimeWidths[timeCode_] + WidthOfCode(uniqCode_); }

// Needs the same time and reference that the codes were made from, as they fix the direction of
// the difference. For kSameTime the width is 0, so the difference is not stored.
char* TimeCodes::WriteTime(char* out, const TimeAndUniq& time, const TimeAndUniq& reference) const {
  const uint64_t stored = timeCode_ < kAbsoluteTime    ? time.time_ - reference.time_
                          : timeCode_ == kAbsoluteTime ? time.time_
                                                       : reference.time_ - time.time_;
  out = StoreLow(out, stored, kTimeWidths[timeCode_]);
  return StoreLow(out, time.uniq_, WidthOfCode(uniqCode_));
}

// Undoes WriteTime: code 6 with a stored 300 and a reference of 1000 gives 700. The copy of the
// reference supplies the uniquifier when its code is 0.
TimeAndUniq TimeCodes::ReadTime(DocByteReader* reader, const TimeAndUniq& reference) const {
  const uint64_t stored = reader->ReadLow(kTimeWidths[timeCode_]);
  TimeAndUniq time = reference;
  time.time_ = timeCode_ < kAbsoluteTime    ? reference.time_ + stored
               : timeCode_ == kAbsoluteTime ? stored
                                            : reference.time_ - stored;
  if (uniqCode_ != 0) time.uniq_ = reader->ReadLow(WidthOfCode(uniqCode_));
  return time;
}

uint32_t RootTimeDescriptor::TimeWidth() const {
  return timeStamp_.time_ == 0 ? 0 : kAbsoluteTimeBytes;
}

// The flag byte tells the reader which fields follow and how wide they are. A time of 5 with
// uniquifier 300, version 0 and no other flags gives 0x01 | 2 << 1 = 5, then six bytes and two.
// The version has the top three bits, so it must not exceed 7.
char* RootTimeDescriptor::RowColSerialize(char* out) const {
  if (!timeStamp_.CanBeStored()) return nullptr;
  *out++ = static_cast<char>((TimeWidth() ? TimeStampMask : 0) |
                             CodeOfWidth(UniqWidth()) << UniqSizeShift |
                             (hasDeletes_ ? HasDeletesMask : 0) |
                             (hasCompression_ ? HasCompressionMask : 0) | version_ << VersionShift);
  out = StoreLow(out, timeStamp_.time_, TimeWidth());
  return StoreLow(out, timeStamp_.uniq_, UniqWidth());
}

// Call Reset() before reusing a descriptor, or a head without a time keeps the previous
// document's.
void RootTimeDescriptor::ParseFromRowCol(DocByteReader* reader) {
  const uint8_t flags = reader->ReadByte();
  hasDeletes_ = flags & HasDeletesMask;
  hasCompression_ = flags & HasCompressionMask;
  version_ = flags >> VersionShift;
  if (HasValidTimeDescriptor(flags)) timeStamp_.time_ = reader->ReadLow(kAbsoluteTimeBytes);
  if (const uint32_t code = (flags & UniqSizeMask) >> UniqSizeShift) {
    timeStamp_.uniq_ = reader->ReadLow(WidthOfCode(code));
  }
}

uint32_t TimeDescriptor::FullSize(const TimeAndUniq& reference) const {
  uint32_t external = 0;  // An external time differs from the reference, so it takes some bytes.
  for (const TimeAndUniq& time : times_) {
    if (StateOf(time, reference) == ValidWithExternalTime) {
      external += TimeCodes(time, reference).size();
    }
  }
  return external == 0 ? 1 : 1 + sizeof(uint16_t) + external;
}

char* TimeDescriptor::WriteFull(char* out, const TimeAndUniq& reference) const {
  uint32_t states = 0;
  uint32_t externalSizeInfo = 0;
  // The codes are complete only after the loop, so their uint16 is skipped here and filled in at
  // the end.
  char* end = out + 1 + sizeof(uint16_t);
  for (int type = 0; type < TimeStampTypeMax; ++type) {
    const TimeStampState state = StateOf(times_[type], reference);
    // Create time equal to the reference, update time external and delete time unset give 1 | 2 <<
    // 2 = 9.
    states |= state << kStateBits * type;
    if (state != ValidWithExternalTime) continue;
    // ReadFull refuses an external time without a valid reference, so none is written. Earlier
    // times may already be in the buffer when this returns null.
    if (!reference.IsValid() || !times_[type].CanBeStored()) return nullptr;
    const TimeCodes codes(times_[type], reference);
    externalSizeInfo |= codes.bits() << TimeCodes::kBits * type;
    end = codes.WriteTime(end, times_[type], reference);
  }
  *out = static_cast<char>(states);
  // An external time differs from the reference and so has a nonzero code; zero means that the
  // state byte is all there is.
  if (externalSizeInfo == 0) return out + 1;
  StoreLe<uint16_t>(out + 1, externalSizeInfo);
  return end;
}

// A state that has no meaning leaves its time as it was.
int TimeDescriptor::ReadFull(DocByteReader* reader, uint8_t states, const TimeAndUniq& reference) {
  std::optional<uint16_t> externalSizeInfo;
  for (int type = 0; type < TimeStampTypeMax; ++type) {
    const int state = StateIn(states, type);
    // Set also updates impliedStates_, which must stay in step with the times.
    if (state == NotValid) Set(type, {});
    if (state == ValidWithRefTime) Set(type, Implied(reference));
    if (state != ValidWithExternalTime) continue;
    if (!reference.IsValid()) return EINVAL;
    // Read at the first external time, since WriteFull leaves the uint16 out when there is none.
    if (!externalSizeInfo) externalSizeInfo = reader->ReadLe<uint16_t>();
    const TimeCodes codes(*externalSizeInfo >> TimeCodes::kBits * type);
    Set(type, codes.ReadTime(reader, reference));
  }
  return 0;
}

}  // namespace vesk::fs
