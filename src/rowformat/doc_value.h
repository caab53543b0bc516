#pragma once

#include <cstdint>

#include "base/byte_reader.h"
#include "base/string_ref.h"

namespace vesk::fs {

class Arena;
class Document;
struct DecimalValue;

// The codes are stored.
enum FIELDTYPE : uint8_t {
  FIELD_TYPE_EOD,  // Ends a serialized document; in memory, a value that was never set.
  FIELD_TYPE_NULL,
  FIELD_TYPE_BOOL,
  FIELD_TYPE_UTF8,
  FIELD_TYPE_INT8,
  FIELD_TYPE_INT16,
  FIELD_TYPE_INT32,
  FIELD_TYPE_INT64,
  FIELD_TYPE_FLOAT,
  FIELD_TYPE_DOUBLE,
  FIELD_TYPE_DECIMAL,
  FIELD_TYPE_DATE,
  FIELD_TYPE_TIME,
  FIELD_TYPE_TIMESTAMP,
  FIELD_TYPE_INTERVAL,
  FIELD_TYPE_BINARY,
  FIELD_TYPE_DOCUMENT,
  FIELD_TYPE_ARRAY,
};

constexpr bool IsIntegerType(FIELDTYPE t) { return t >= FIELD_TYPE_INT8 && t <= FIELD_TYPE_INT64; }
constexpr bool IsNumberType(FIELDTYPE t) { return t >= FIELD_TYPE_INT8 && t <= FIELD_TYPE_DOUBLE; }
constexpr bool IsBytesType(FIELDTYPE t) { return t == FIELD_TYPE_UTF8 || t == FIELD_TYPE_BINARY; }
constexpr bool IsTimeType(FIELDTYPE t) { return t >= FIELD_TYPE_DATE && t <= FIELD_TYPE_INTERVAL; }

// The mutation that a value carries. It is read and copied, but never written.
enum OPTYPE : uint8_t {
  OP_NONE,
  OP_SET_OR_REPLACE,
  OP_SET,
  OP_DELETE,
  OP_APPEND,
  OP_INCREMENT,
  OP_MERGE,
};

// Bytes that a value refers to; not NUL-terminated.
struct StringValue {
  StringRef view() const { return {data, len}; }

  const char* data;
  uint32_t len;
};
using BinaryValue = StringValue;

// One value of a document. It links the bytes, decimal or document that it is given, and those must
// outlive it. Asking for a type that it does not hold prints a line and gives zero or nothing.
class DocValue {
 public:
  void Init() { *this = {}; }

  FIELDTYPE GetType() const { return type_; }
  bool IsArray() const { return type_ == FIELD_TYPE_ARRAY; }
  bool IsDocument() const { return type_ == FIELD_TYPE_DOCUMENT || IsArray(); }
  OPTYPE opType() const { return opType_; }

  void SetNull() { SetBits(FIELD_TYPE_NULL, 0); }
  void SetBool(bool value) { SetBits(FIELD_TYPE_BOOL, value); }
  void SetInt8(int8_t value) { SetBits(FIELD_TYPE_INT8, value); }
  void SetInt16(int16_t value) { SetBits(FIELD_TYPE_INT16, value); }
  void SetInt32(int32_t value) { SetBits(FIELD_TYPE_INT32, value); }
  void SetInt64(int64_t value) { SetBits(FIELD_TYPE_INT64, value); }
  void SetFloat(float value) { SetBits(FIELD_TYPE_FLOAT, std::bit_cast<int32_t>(value)); }
  void SetDouble(double value) { SetBits(FIELD_TYPE_DOUBLE, std::bit_cast<int64_t>(value)); }
  void SetDate(int64_t value) { SetBits(FIELD_TYPE_DATE, value); }
  void SetTime(int64_t value) { SetBits(FIELD_TYPE_TIME, value); }
  void SetTimestamp(int64_t value) { SetBits(FIELD_TYPE_TIMESTAMP, value); }
  void SetInterval(int64_t value) { SetBits(FIELD_TYPE_INTERVAL, value); }
  void SetUtf8(StringRef text) { SetBytes(FIELD_TYPE_UTF8, text); }
  void SetBinary(ByteSpan bytes) { SetBytes(FIELD_TYPE_BINARY, AsStringView(bytes)); }
  void SetDecimal(const DecimalValue* decimal) {
    type_ = FIELD_TYPE_DECIMAL;
    decimal_ = decimal;
  }
  void SetDocument(Document* document) { SetNested(FIELD_TYPE_DOCUMENT, document); }
  void SetArray(Document* array) { SetNested(FIELD_TYPE_ARRAY, array); }

  bool BoolValue() const;
  int64_t INT64Value() const;  // Of any integer.
  double DoubleValue() const;  // Of any number.
  int64_t TimeValue() const;   // Of a date, time, timestamp or interval.
  StringValue GetStringValue() const;
  BinaryValue GetBinaryValue() const;
  const DecimalValue* GetDecimal() const;
  Document* GetDocument() const;  // Not of an array.

  // The document or array that it holds; null for any other value.
  Document* nested() const { return IsDocument() ? doc_ : nullptr; }

  // Scalars other than null compare with their own type, and numbers with each other.
  bool IsComparable() const { return type_ >= FIELD_TYPE_BOOL && type_ <= FIELD_TYPE_BINARY; }
  bool IsComparableTo(const DocValue* other) const;
  // Negative, zero or positive. Null is below everything, and a NaN equal to everything.
  int CompareTo(const DocValue* other) const;
  int CompareNumber(const DocValue* other) const;
  int CompareDecimal(const DocValue* other) const;
  bool Equals(const DocValue* other) const;

  // A deep copy that refers to nothing outside the arena.
  DocValue* CopyToArena(Arena* arena) const;

 private:
  friend class Document;
  friend class DocumentParser;
  friend class DocumentWriter;

  void SetBits(FIELDTYPE type, int64_t bits) {
    type_ = type;
    bits_ = bits;
  }
  void SetBytes(FIELDTYPE type, StringRef bytes) {
    type_ = type;
    bytes_ = {bytes.data(), static_cast<uint32_t>(bytes.size())};
  }
  void SetNested(FIELDTYPE type, Document* document) {
    type_ = type;
    doc_ = document;
  }

  // Reports the caller's mistake unless `defined`.
  bool Expect(bool defined, const char* operation) const;

  FIELDTYPE type_ = FIELD_TYPE_EOD;
  OPTYPE opType_ = OP_NONE;
  union {
    int64_t bits_ = 0;  // A boolean, a time, or a number's own bits extended with their sign.
    StringValue bytes_;
    const DecimalValue* decimal_;
    Document* doc_;
  };
};

using JsonValue = DocValue;

// A value that is not set yet.
DocValue* JsonValueAlloc(Arena* arena);

}  // namespace vesk::fs
