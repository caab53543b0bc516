// The serialized form of a document, as far as its writer and its parser share it.
//
//   document = RootTimeDescriptor, TimeDescriptor, body (or its compressed chunks)
//   body     = { element }, 0x00
//   element  = type byte, KeyValueSizeDescriptor, TimeDescriptor, name, value
//   name     = ArrayIndexDescriptor in an array; otherwise the field's order and its key
//
// A nested document or array is a bare body. Integers are little-endian.
#pragma once

#include <cstdint>

#include "rowformat/doc_value.h"
#include "rowformat/size_descriptor.h"
#include "rowformat/time_descriptor.h"

namespace vesk::fs {

// The type byte holds the FIELDTYPE, and above it the OPTYPE.
inline constexpr int OPTYPE_SHIFT = 5;
inline constexpr uint8_t OPTYPE_MASK = 0xE0;

inline constexpr uint8_t kNumberWidths[] = {1, 2, 4, 8, 4, 8};
constexpr uint32_t WidthOfNumber(FIELDTYPE type) { return kNumberWidths[type - FIELD_TYPE_INT8]; }

// The bits that a field's size descriptor has for the value's length.
inline constexpr uint32_t kImpliedLength = 0;  // Null and the numbers.
inline constexpr uint32_t kBooleanLength = 1;  // The "length" of a boolean is its value.
inline constexpr uint32_t kStoredLength = 4;

// An array element has no key, so its length is always stored.
inline constexpr KeyValueSizeDescriptor kElementSizeDescriptor(8);

constexpr KeyValueSizeDescriptor SizeDescriptorFor(FIELDTYPE type, bool isArrayElement) {
  if (isArrayElement) return kElementSizeDescriptor;
  if (type == FIELD_TYPE_NULL || IsNumberType(type)) return KeyValueSizeDescriptor(kImpliedLength);
  return KeyValueSizeDescriptor(type == FIELD_TYPE_BOOL ? kBooleanLength : kStoredLength);
}

// Where in a tree a writer or a parser is.
struct DocumentLevel {
  // The level inside a field of this one that has these times.
  DocumentLevel Inside(const TimeDescriptor& times) const {
    return {ResolveTime(times.GetUpdateTime(), parentTs), depth + 1};
  }

  TimeAndUniq parentTs;  // The reference of its elements' times.
  uint32_t depth = 0;
};

}  // namespace vesk::fs
