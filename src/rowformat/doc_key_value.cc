/*
 * Builds, compares and copies the entries of a document in an arena. Key and index pointers share
 * a union, so isArrayElement_ decides which one is live, and SetArrayKeyValue changes flag and
 * pointer together. The setters link what they are given; CopyToArena duplicates it.
 */
#include "rowformat/doc_key_value.h"

#include "rowformat/arena_objects.h"
#include "rowformat/field_path.h"

namespace vesk::fs {

DocKeyValue* DocKeyValue::Alloc(Arena* arena, bool isArrayElement) {
  return NewInArena<DocKeyValue>(arena, arena, isArrayElement);
}

// The twin shares this one's key bytes or index descriptor, which must therefore outlive it, even
// if it lives in another arena.
DocKeyValue* DocKeyValue::AllocWithSameKey(Arena* arena) const {
  DocKeyValue* twin = Alloc(arena, isArrayElement_);
  if (isArrayElement_) {
    twin->SetArrayKeyValue(arrayIndexDescriptor_, nullptr);
  } else {
    twin->SetKeyValue(key(), nullptr);
  }
  return twin;
}

void DocKeyValue::SetKeyValue(StringRef key, DocValue* value) {
  // Writing key_ here would overwrite the descriptor pointer in the union.
  if (isArrayElement_) return SetArrayAbsIndexAndValue(StringToIndex(key), value);
  key_ = key.data();
  keySize_ = key.size();
  value_ = value;
}

void DocKeyValue::SetArrayAbsIndexAndValue(uint32_t index, DocValue* value) {
  SetArrayKeyValue(NewInArena<ArrayIndexDescriptor>(arena_, ArrayIndexDescriptor::Absolute(index)),
                   value);
}

void DocKeyValue::SetArrayKeyValue(ArrayIndexDescriptor* index, DocValue* value) {
  isArrayElement_ = true;
  arrayIndexDescriptor_ = index;
  keySize_ = 0;
  value_ = value;
}

void DocKeyValue::SetDocument(Document* document) {
  value_ = JsonValueAlloc(arena_);
  isArrayElement_ ? value_->SetArray(document) : value_->SetDocument(document);
}

int DocKeyValue::CompareKey(const DocKeyValue* other) const {
  // Ranking elements above fields keeps the order total even between the two kinds.
  if (isArrayElement_ != other->isArrayElement_) return isArrayElement_ ? 1 : -1;
  return isArrayElement_ ? arrayIndex().Compare(other->arrayIndex()) : key().compare(other->key());
}

DocKeyValue* DocKeyValue::CopyToArena(Arena* arena) const {
  // Brings order, times and value size along; the arena, key or index, and value are still the
  // source's until replaced below.
  auto* copy = NewInArena<DocKeyValue>(arena, *this);
  copy->arena_ = arena;
  DocValue* value = value_ ? value_->CopyToArena(arena) : nullptr;
  if (isArrayElement_) {
    copy->SetArrayKeyValue(NewInArena<ArrayIndexDescriptor>(arena, arrayIndex()), value);
  } else {
    copy->SetKeyValue(AllocAndCopy(arena, key()), value);
  }
  return copy;
}

}  // namespace vesk::fs
