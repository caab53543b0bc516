/*
 * Forwards reads and writes of a field path to the record's document, once Reaches has ruled out a
 * missing document and an empty path. A write that fails this test is dropped without a sign,
 * while a read gives null or EINVAL. A document made by the constructor and the arrays from
 * getArrayAndSize are allocated in the given arena, so they are gone when it is.
 */
#include "rowformat/json_record.h"

#include "rowformat/arena_objects.h"

namespace vesk::fs {

JsonRecord::JsonRecord(StringRef key, Arena* arena, bool isRoot, bool isArray, bool init)
    : rowkey_(key),
      jsonDoc_(init ? Document::Alloc(arena, isRoot, isArray) : nullptr),
      userArena_(arena) {}

void JsonRecord::set(StringRef field, JsonRecordBase* subRec) {
  Document* subDoc = subRec ? subRec->document() : nullptr;
  // Both tests come before SetJsonCtx, so a call that links nothing leaves the other document's
  // context as it was.
  if (!Reaches(field) || !subDoc) return;
  subDoc->SetJsonCtx(subRec);
  jsonDoc_->set(field, subDoc);
}

void JsonRecord::setArray(StringRef field, std::span<JsonValue* const> values) {
  if (Reaches(field)) jsonDoc_->setArray(field, values);
}

const JsonValue* JsonRecord::getValue(StringRef field) const {
  return Reaches(field) ? jsonDoc_->getValue(field) : nullptr;
}

const BinaryValue* JsonRecord::getBytes(StringRef field) const {
  return Reaches(field) ? jsonDoc_->getBytes(field) : nullptr;
}

const StringValue* JsonRecord::getString(StringRef field) const {
  return Reaches(field) ? jsonDoc_->getString(field) : nullptr;
}

int JsonRecord::getLong(StringRef field, int64_t& value) const {
  return Reaches(field) ? jsonDoc_->getLong(field, value) : EINVAL;
}

int JsonRecord::getBoolean(StringRef field, bool& value) const {
  return Reaches(field) ? jsonDoc_->getBoolean(field, value) : EINVAL;
}

int JsonRecord::getArraySize(StringRef field, int& size) const {
  return Reaches(field) ? jsonDoc_->getArraySize(field, size) : EINVAL;
}

JsonValue** JsonRecord::getArrayAndSize(StringRef field, int& size) const {
  const Document* array = Reaches(field) ? jsonDoc_->getArrayDoc(field) : nullptr;
  if (!array) return nullptr;
  const auto slots = array->slots();
  // An empty array gets a slot too, to be told from an absent one.
  const auto values = NewArrayInArena<JsonValue*>(userArena_, std::max<size_t>(slots.size(), 1));
  // Vacated slots stay null, so that indexes match the array's positions: slots {a, null, b} give
  // {value of a, null, value of b} and a size of 3.
  std::ranges::transform(slots, values.begin(),
                         [](const DocKeyValue* slot) { return slot ? slot->value() : nullptr; });
  size = static_cast<int>(slots.size());
  return values.data();
}

int JsonRecord::deleteField(StringRef field) {
  if (!jsonDoc_) return EINVAL;
  // Tests the pointer and not the length: an empty path whose data is not null still goes to the
  // document, and does not delete the record.
  if (field.data() != nullptr) return jsonDoc_->deleteField(field);
  // A held document would be written with the header that it came with, and so without the delete.
  if (int err = jsonDoc_->EnsureFullyDecoded()) return err;
  // Reached only after decoding succeeded, so a document that fails to decode is not marked.
  jsonDoc_->mutableTimeDescriptor().SetDeleteTime(kRowTimeMarker);
  return 0;
}

void JsonRecord::print(bool detail) const {
  if (jsonDoc_) jsonDoc_->print(detail);
}

}  // namespace vesk::fs
