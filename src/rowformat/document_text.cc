// The text form of a document, for diagnostics.

#include <cinttypes>
#include <cstdio>

#include "rowformat/decimal.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document.h"
#include "rowformat/text_buffer.h"

namespace vesk::fs {
namespace {

// Renders a document tree as text in a fixed buffer, and prints it to stderr. Document::ToString
// and DocKeyValue::ToString call each other down the tree, sharing one buffer and one offset, so
// each level goes on where the one below it stopped. When room runs short they return early,
// leaving the text cut off. A document whose body is not decoded is shown by its sizes alone,
// since printing does not decode it.
constexpr uint32_t kChildMargin = 128;
constexpr uint32_t kPrintBufferSize = 4000;

// Both parts are in hex: time 31 with uniq 2, named "ct", gives "ct:1f.2" and then `after`.
void AppendTime(TextBuffer& text, const char* name, const TimeAndUniq& time, const char* after) {
  text.Append("%s:%llx.%llx%s", name, AsHex(time.time_), AsHex(time.uniq_), after);
}

void AppendTimes(TextBuffer& text, const TimeDescriptor& times, const char* afterUpdate) {
  AppendTime(text, "ct", times.GetCreateTime(), ", ");
  AppendTime(text, "ut", times.GetUpdateTime(), afterUpdate);
  AppendTime(text, "dt", times.GetDeleteTime(), ", ");
}

void AppendAssociativeIndex(TextBuffer& text, const ArrayIndexDescriptor& index, bool detail) {
  if (detail) {
    text.Append("arrayindex type:%u, ", index.type());
    AppendTime(text, "time", index.index(), " ");
  }
  const StringRef position = index.position();
  // The position's bytes are read as a single number and shown in hex, after their count.
  text.Append("uniqsize:%zu, uniq %" PRIx64 " ", position.size(),
              DocByteReader(position).ReadLow(position.size()));
}

void AppendScalar(TextBuffer& text, const DocValue& value) {
  switch (value.GetType()) {
    case FIELD_TYPE_NULL:
      return text.Append("value:NULL ");
    case FIELD_TYPE_BOOL:
      return text.Append("value: %u", value.BoolValue());
    case FIELD_TYPE_UTF8:
      // Strings and binary values show their length, never their content.
      return text.Append("value:strsize %u, ", value.GetStringValue().len);
    case FIELD_TYPE_BINARY:
      return text.Append("value:binary size %u, ", value.GetBinaryValue().len);
    case FIELD_TYPE_INT8:
    case FIELD_TYPE_INT16:
    case FIELD_TYPE_INT32:
    case FIELD_TYPE_INT64:
      return text.Append("value: %" PRId64 " ", value.INT64Value());
    case FIELD_TYPE_FLOAT:
    case FIELD_TYPE_DOUBLE:
      return text.Append("value: %f ", value.DoubleValue());
    case FIELD_TYPE_DECIMAL: {
      const DecimalValue& decimal = *value.GetDecimal();
      return text.Append("value: decimal precision %d, scale %d, len %d ", decimal.precision,
                         decimal.scale, decimal.len);
    }
    case FIELD_TYPE_TIMESTAMP:
      return text.Append("value: %" PRId64 " ", value.TimeValue());
    case FIELD_TYPE_DATE:
    case FIELD_TYPE_TIME:
    case FIELD_TYPE_INTERVAL:
      return text.Append("value: %llx ", AsHex(value.TimeValue()));
    default:
      // The complaint goes through the diagnostics, and nothing is added to the text.
      return PrintInvalidType(value.GetType());
  }
}

}  // namespace

void DocKeyValue::ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const {
  TextBuffer text(buf, len, offset);
  if (text.IsNearlyFull()) return;
  if (detail) AppendTimes(text, timeDescriptor_, ", ");
  text.Append("type %u, keysize %u, valuesize %u, ", type(), keySize_, valueSize_);
  if (!isArrayElement_) {
    // The key is printed by its size, as it need not end in a zero byte.
    text.Append("order %u, key:%.*s, ", orderOfField_, static_cast<int>(std::min(keySize_, len)),
                key_ ? key_ : "");
  } else if (arrayIndex().isAssociative()) {
    AppendAssociativeIndex(text, arrayIndex(), detail);
  }
  if (nested()) return nested()->ToString(buf, len, offset, detail);
  // An element without a value is shown as a default DocValue, which spares AppendScalar a null
  // check.
  AppendScalar(text, value_ ? *value_ : DocValue());
}

void Document::ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const {
  TextBuffer text(buf, len, offset);
  if (text.IsNearlyFull()) return;
  if (isRoot_ && detail) {
    text.Append("hasDeletes %u, ", rootTimeDescriptor_.HasDeletes());
    AppendTime(text, "rowts", rootTimeDescriptor_.GetTimestamp(), ", ");
    AppendTimes(text, timeDescriptor_, ": ");
  }
  if (!isFullyDecoded_) {
    return text.Append("not fully encoded, bufLen %zu, bufOffset %u\n", buf_.size(), bufOffset_);
  }
  text.Append("numchild %u :  { ", numChild_);
  for (uint32_t slot = 0; slot < numChild_; ++slot) {
    // Checked before each child, so a cut text has no closing brace. With 3900 of 4000 bytes used,
    // 100 are left and the next child is not started.
    if (text.room() < kChildMargin) return;
    // Empty slots are skipped but still counted, so numchild can exceed the children shown.
    if (!child_[slot]) continue;
    text.Append("\n");
    child_[slot]->ToString(buf, len, offset, detail);
    if (slot + 1 < numChild_) text.Append(", ");
  }
  text.Append(isRoot_ ? " }\n" : " }");
}

void Document::print(bool detail) const {
  // Zeroed at the start, so that fputs finds an end even if nothing is appended.
  char buf[kPrintBufferSize] = "";
  uint32_t offset = 0;
  ToString(buf, sizeof buf, &offset, detail);
  std::fputs(buf, stderr);
}

void DocKeyValue::printOrder() const {
  if (isArrayElement_) return;
  // A key "name" with order 3 prints as " (n/4 3)". An empty key shows a blank, and key_ is then
  // not read.
  std::fprintf(stderr, " (%c/%d %d)", keySize_ > 0 ? key_[0] : ' ', keySize_, orderOfField_);
}

void Document::printChildOrder() const {
  // Covers this level only and does not go into nested documents.
  for (const DocKeyValue* child : children()) child->printOrder();
}

}  // namespace vesk::fs
