#pragma once

#include <span>

#include "rowformat/doc_key_value.h"
#include "rowformat/small_vector.h"

namespace vesk::fs {

// Merges usually have no more inputs than this, and then take nothing from the heap.
inline constexpr size_t kUsualVersions = 4;

// A field as one of a merge's inputs has it.
struct FieldVersion {
  const TimeDescriptor& times() const { return field->timeDescriptor(); }

  DocKeyValue* field;
  size_t input;
};

using FieldVersions = SmallVector<FieldVersion, kUsualVersions>;

// What becomes of a field, going by the types and times of its versions.
struct FieldOutcome {
  // `inDeleteTime` is that of the documents around the field.
  FieldOutcome(std::span<const FieldVersion> versions, const TimeAndUniq& inDeleteTime);

  bool isContainer() const { return type == FIELD_TYPE_DOCUMENT || type == FIELD_TYPE_ARRAY; }
  TimeAndUniq createTime() const {
    return creator ? creator->times().GetCreateTime() : TimeAndUniq();
  }

  FIELDTYPE type = FIELD_TYPE_EOD;
  TimeAndUniq updateTime;
  // Versions updated before it are gone, be it by a delete or by a value of another type.
  TimeAndUniq deleteTime;
  FieldVersions survivors;                // At most one of a scalar.
  const FieldVersion* creator = nullptr;  // The live version that was created first.

 private:
  void SettleType(std::span<const FieldVersion> versions);
  void CollectSurvivors(std::span<const FieldVersion> versions);
};

}  // namespace vesk::fs
