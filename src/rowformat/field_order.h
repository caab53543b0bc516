// The insertion order of the fields of a merged document.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rowformat/time_descriptor.h"

namespace vesk::fs {

class DocKeyValue;
class Document;

// The order of a field that no input had, until it is numbered.
inline constexpr uint32_t kUnnumberedField = INT32_MAX;

// A merged field, as it was in the input that created it.
struct PerElemInfo {
  DocKeyValue* merged;
  uint32_t index;  // Its slot in the merged document.
  uint32_t orderOfField;
  TimeAndUniq createTime;
};

// The merged fields that one input created.
struct DocInfo {
  // As Document::ToString.
  void ToString(char* buf, uint32_t len, uint32_t* offset) const;

  std::vector<PerElemInfo> elems;
};

// Numbers the fields from 0: each input's keep their order, and the inputs are interleaved by
// create time. The unnumbered come last.
void UpdateAndMergeOrderOfField(Document* merged, std::span<DocInfo> docInfo);

// Puts the unnumbered fields after all others.
void NumberRemainingFields(Document* merged);

}  // namespace vesk::fs
