/*
 * Reads, compares and deep-copies a tagged union. The type tag says which member is live, so the
 * accessors check it through Expect, which reports a mismatch and lets them return zero, null or
 * an empty value. CompareTo dispatches on the type to compare bits, bytes, numbers or decimals;
 * Equals builds on it and descends into nested documents, which have no order.
 */
#include "rowformat/doc_value.h"

#include "rowformat/arena_objects.h"
#include "rowformat/decimal.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document.h"

namespace vesk::fs {
namespace {

template <typename T>
int Order(T a, T b) {
  // Gives 1, 0 or -1 without the overflow that a subtraction could cause.
  return (a > b) - (a < b);
}

}  // namespace

DocValue* JsonValueAlloc(Arena* arena) { return NewInArena<DocValue>(arena); }

bool DocValue::Expect(bool defined, const char* operation) const {
  if (!defined) PrintLine("%s is not defined for a value of type %u", operation, type_);
  return defined;
}

bool DocValue::BoolValue() const { return Expect(type_ == FIELD_TYPE_BOOL, __func__) && bits_; }

int64_t DocValue::INT64Value() const { return Expect(IsIntegerType(type_), __func__) ? bits_ : 0; }

int64_t DocValue::TimeValue() const { return Expect(IsTimeType(type_), __func__) ? bits_ : 0; }

double DocValue::DoubleValue() const {
  // The float's 32 bits were sign-extended when stored, and the narrowing undoes that: -1.0f is
  // held as 0xFFFFFFFFBF800000 and comes back as 0xBF800000.
  if (type_ == FIELD_TYPE_FLOAT) return std::bit_cast<float>(static_cast<int32_t>(bits_));
  if (type_ == FIELD_TYPE_DOUBLE) return std::bit_cast<double>(bits_);
  return Expect(IsIntegerType(type_), __func__) ? static_cast<double>(bits_) : 0;
}

StringValue DocValue::GetStringValue() const {
  return Expect(type_ == FIELD_TYPE_UTF8, __func__) ? bytes_ : StringValue{};
}

BinaryValue DocValue::GetBinaryValue() const {
  return Expect(type_ == FIELD_TYPE_BINARY, __func__) ? bytes_ : BinaryValue{};
}

const DecimalValue* DocValue::GetDecimal() const {
  return Expect(type_ == FIELD_TYPE_DECIMAL, __func__) ? decimal_ : nullptr;
}

Document* DocValue::GetDocument() const {
  return Expect(type_ == FIELD_TYPE_DOCUMENT, __func__) ? doc_ : nullptr;
}

bool DocValue::IsComparableTo(const DocValue* other) const {
  return IsComparable() &&
         (!other || type_ == other->type_ || (IsNumberType(type_) && IsNumberType(other->type_)));
}

int DocValue::CompareTo(const DocValue* other) const {
  if (!other) return 1;
  // Zero also stands for "not comparable", so a caller that needs equality should ask Equals.
  if (!Expect(IsComparableTo(other), __func__)) return 0;
  if (IsNumberType(type_)) return CompareNumber(other);
  if (type_ == FIELD_TYPE_DECIMAL) return CompareDecimal(other);
  if (IsBytesType(type_)) {
    return bytes_.view().compare(other->bytes_.view());
  }
  return Order(bits_, other->bits_);
}

int DocValue::CompareNumber(const DocValue* other) const {
  if (!other) return 1;
  // Integers must not go through double, where 2^53 and 2^53 + 1 would compare equal.
  if (IsIntegerType(type_) && IsIntegerType(other->type_)) return Order(bits_, other->bits_);
  if (!Expect(IsNumberType(type_) && IsNumberType(other->type_), __func__)) return 0;
  return Order(DoubleValue(), other->DoubleValue());
}

int DocValue::CompareDecimal(const DocValue* other) const {
  if (!other) return 1;
  if (!Expect(type_ == FIELD_TYPE_DECIMAL && other->type_ == type_, __func__)) return 0;
  return Decimal(*decimal_).CompareExactly(Decimal(*other->decimal_));
}

bool DocValue::Equals(const DocValue* other) const {
  if (!other) return false;
  // Numbers match across types, so an INT8 5 equals a DOUBLE 5.0. Types without an order fall
  // through: two nulls are equal, and documents compare by content.
  if (IsComparableTo(other)) return CompareTo(other) == 0;
  return type_ == other->type_ && (!IsDocument() || doc_->Equals(other->doc_));
}

DocValue* DocValue::CopyToArena(Arena* arena) const {
  // The flat copy still shares bytes, decimal or document with the source; the branches below
  // replace those pointers, while lengths and scalar bits are already right.
  auto* copy = NewInArena<DocValue>(arena, *this);
  if (IsBytesType(type_)) {
    copy->bytes_.data = AllocAndCopy(arena, bytes_.view()).data();
  } else if (type_ == FIELD_TYPE_DECIMAL) {
    auto* decimal = NewInArena<DecimalValue>(arena, *decimal_);
    decimal->data = AllocAndCopy(arena, decimal_->bytes()).data();
    copy->decimal_ = decimal;
  } else if (IsDocument()) {
    copy->doc_ = doc_->CopyToArena(arena);
  }
  return copy;
}

}  // namespace vesk::fs
