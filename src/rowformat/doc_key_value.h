#pragma once

#include <cstdint>

#include "rowformat/array_index.h"
#include "rowformat/doc_value.h"
#include "rowformat/time_descriptor.h"

namespace vesk::fs {

// A field of a document, which has a key, or an element of an array, which has an index. It lives
// in an arena and links its key and value.
//
// It knows no root: whoever changes it calls DropCachedSize on the root above it.
class DocKeyValue {
 public:
  DocKeyValue(Arena* arena, bool isArrayElement) : arena_(arena), isArrayElement_(isArrayElement) {}
  static DocKeyValue* Alloc(Arena* arena, bool isArrayElement);
  // A new one with this one's key or index, and nothing else.
  DocKeyValue* AllocWithSameKey(Arena* arena) const;

  bool isArrayElement() const { return isArrayElement_; }
  StringRef key() const { return isArrayElement_ ? StringRef() : StringRef(key_, keySize_); }
  // The index of a field, and of an element that was given none, is the absolute 0.
  const ArrayIndexDescriptor& arrayIndex() const {
    static constexpr ArrayIndexDescriptor kNone;
    return isArrayElement_ && arrayIndexDescriptor_ ? *arrayIndexDescriptor_ : kNone;
  }

  DocValue* value() const { return value_; }
  FIELDTYPE type() const { return value_ ? value_->GetType() : FIELD_TYPE_EOD; }
  // The document or array that it holds; null for any other value.
  Document* nested() const { return value_ ? value_->nested() : nullptr; }

  // Where the field came among those inserted into its document.
  uint32_t orderOfField() const { return orderOfField_; }
  void SetOrderOfField(uint32_t order) { orderOfField_ = order; }

  const TimeDescriptor& timeDescriptor() const { return timeDescriptor_; }
  TimeDescriptor& mutableTimeDescriptor() { return timeDescriptor_; }

  // An array element reads the key as its number.
  void SetKeyValue(StringRef key, DocValue* value);
  // These two make it an array element.
  void SetArrayAbsIndexAndValue(uint32_t index, DocValue* value);
  void SetArrayKeyValue(ArrayIndexDescriptor* index, DocValue* value);
  void SetValue(DocValue* value) { value_ = value; }
  // The new value's type is ARRAY in an array element, and DOCUMENT in a field.
  void SetDocument(Document* document);

  // Negative, zero or positive, by key or by index.
  int CompareKey(const DocKeyValue* other) const;
  // The order of slots, in which vacated ones come first.
  static bool Comparator(const DocKeyValue* a, const DocKeyValue* b) {
    return b && (!a || a->CompareKey(b) < 0);
  }

  // A deep copy that refers to nothing outside the arena.
  DocKeyValue* CopyToArena(Arena* arena) const;

  // As Document::ToString.
  void ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const;
  void printOrder() const;

 private:
  friend class DocumentParser;
  friend class DocumentWriter;

  Arena* arena_;
  union {
    const char* key_ = nullptr;
    ArrayIndexDescriptor* arrayIndexDescriptor_;
  };
  uint32_t keySize_ = 0;
  uint32_t orderOfField_ = 0;
  DocValue* value_ = nullptr;
  uint32_t valueSize_ = 0;  // The serialized value's length when it was last sized or read.
  bool isArrayElement_;
  TimeDescriptor timeDescriptor_;
};

using JsonKeyValue = DocKeyValue;

}  // namespace vesk::fs
