// Reading and changing a document by field path.

#include "rowformat/arena_objects.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document.h"

namespace vesk::fs {
namespace {

// The document or array that a segment says its field holds; null if it holds anything else.
Document* ContainerOf(const DocKeyValue* field, const PathSegment& segment) {
  // An array segment needs an array and every other segment type needs a document, so a scalar or
  // the wrong kind of container looks to callers just like a missing field.
  const FIELDTYPE needed =
      segment.type == JsonFieldTypeArray ? FIELD_TYPE_ARRAY : FIELD_TYPE_DOCUMENT;
  return field && field->type() == needed ? field->nested() : nullptr;
}

// The parser's error is passed on unchanged. The complaint differs by caller, so the printed line
// tells which walk failed.
int NextSegment(JsonFieldNameParser* parser, PathSegment* segment, const char* complaint) {
  const int err = parser->GetNextField(segment);
  if (err) PrintLine("%s", complaint);
  return err;
}

// Leaves the delete time alone. StampDeleted likewise leaves the create time, so a caller picks by
// which times must survive.
void StampCreated(TimeDescriptor& times) {
  times.SetCreateTime(kRowTimeMarker);
  times.SetUpdateTime(kRowTimeMarker);
}

void StampDeleted(TimeDescriptor& times) {
  times.SetUpdateTime(kRowTimeMarker);
  times.SetDeleteTime(kRowTimeMarker);
}

// Created anew, so that nothing stored before shows through.
void StampReplaced(TimeDescriptor& times) {
  StampCreated(times);
  StampDeleted(times);
}

}  // namespace

// In an array the segment's name is turned into an index, so "2" asks for an element by position;
// in a document it is matched as a key. The result is a slot number, negative when nothing is
// found.
int32_t Document::FindSegment(StringRef name) const {
  return isArray_ ? FindElement(StringToIndex(name)) : FindElement(name);
}

// Returns the container that should hold the last segment, not the field itself. For segments a,
// b, c it steps from this document into a, then b, and returns b with `last` set to c. Null means
// that a segment failed to parse, or that a step on the way was missing or of the wrong kind.
const Document* Document::WalkPath(JsonFieldNameParser* parser, bool knowsEntireArray,
                                   PathSegment* last) const {
  const Document* level = this;
  while (level) {
    if (NextSegment(parser, last, "Failed to parse the fieldname.")) return nullptr;
    // Stopping before the lookup leaves it to the caller to decide what a missing last field
    // means.
    if (last->isLast()) break;
    // An IN() over the whole array yields the array itself, so no segment may follow it.
    if (knowsEntireArray && parser->isEntireArray()) {
      PrintLine("Array IN() was used followed by subfield.");
      return nullptr;
    }
    level = ContainerOf(level->ChildAt(level->FindSegment(last->name)), *last);
  }
  return level;
}

const DocKeyValue* Document::GetKeyValueAtPath(JsonFieldNameParser* parser) const {
  PathSegment last;
  const Document* parent = WalkPath(parser, /*knowsEntireArray=*/false, &last);
  return parent ? parent->ChildAt(parent->FindSegment(last.name)) : nullptr;
}

const DocKeyValue* Document::GetKeyValueAtPath(StringRef path) const {
  JsonFieldNameParser parser(path);
  return GetKeyValueAtPath(&parser);
}

DocKeyValue* Document::GetMutableKeyValueAtPath(JsonFieldNameParser* parser) {
  // The caller may change the element through the returned pointer, and DocumentWriter::Size would
  // otherwise return the remembered size without looking at the tree. It is dropped even if the
  // path finds nothing.
  DropCachedSize();
  return const_cast<DocKeyValue*>(GetKeyValueAtPath(parser));
}

DocKeyValue* Document::GetMutableKeyValueAtPath(StringRef path) {
  JsonFieldNameParser parser(path);
  return GetMutableKeyValueAtPath(&parser);
}

const DocValue* Document::GetValueAtPath(JsonFieldNameParser* parser) const {
  PathSegment last;
  const Document* parent = WalkPath(parser, /*knowsEntireArray=*/true, &last);
  if (!parent) return nullptr;
  // The answer is the container's own value, and the last segment's name is not looked up. The
  // pointer is to a member of the container, so it lives no longer than that.
  if (parser->isEntireArray()) return &parent->asDocValue_;
  const DocKeyValue* child = parent->ChildAt(parent->FindSegment(last.name));
  return child ? child->value() : nullptr;
}

const DocValue* Document::GetValueAtPath(StringRef path) const {
  JsonFieldNameParser parser(path);
  return GetValueAtPath(&parser);
}

const DocValue* Document::GetValueOfType(StringRef field, FIELDTYPE type) const {
  const DocValue* value = GetValueAtPath(field);
  // The type must match exactly and nothing is converted: getLong on an INT32 field fails just as
  // on a missing one.
  return value && value->GetType() == type ? value : nullptr;
}

const BinaryValue* Document::getBytes(StringRef field) const {
  const DocValue* found = GetValueOfType(field, FIELD_TYPE_BINARY);
  return found ? &found->bytes_ : nullptr;
}

const StringValue* Document::getString(StringRef field) const {
  const DocValue* found = GetValueOfType(field, FIELD_TYPE_UTF8);
  return found ? &found->bytes_ : nullptr;
}

int Document::getLong(StringRef field, int64_t& value) const {
  const DocValue* found = GetValueOfType(field, FIELD_TYPE_INT64);
  // On EINVAL the output keeps what the caller had in it, here and in the other getters that
  // return a code.
  if (found) value = found->INT64Value();
  return found ? 0 : EINVAL;
}

int Document::getBoolean(StringRef field, bool& value) const {
  const DocValue* found = GetValueOfType(field, FIELD_TYPE_BOOL);
  if (found) value = found->BoolValue();
  return found ? 0 : EINVAL;
}

int Document::getInt8(StringRef field, int8_t& value) const {
  const DocValue* found = GetValueOfType(field, FIELD_TYPE_INT8);
  if (found) value = static_cast<int8_t>(found->INT64Value());
  return found ? 0 : EINVAL;
}

Document* Document::getArrayDoc(StringRef field) const {
  const DocValue* found = GetValueOfType(field, FIELD_TYPE_ARRAY);
  return found ? found->nested() : nullptr;
}

int Document::getArraySize(StringRef field, int& size) const {
  const Document* array = getArrayDoc(field);
  if (array) size = static_cast<int>(array->numChild());
  return array ? 0 : EINVAL;
}

// The setter passed in fixes the stored type as well as the value: the int8_t overload of set
// stores an INT8 that getInt8 finds and getLong does not.
template <typename T>
void Document::SetScalar(StringRef field, void (DocValue::*setter)(T), T value) {
  DocValue* holder = JsonValueAlloc(arena_);
  (holder->*setter)(value);
  JsonFieldNameParser parser(field);
  createOrInsertElement(&parser, holder);
}

void Document::set(StringRef field, ByteSpan binary) {
  SetScalar(field, &DocValue::SetBinary, binary);
}
void Document::set(StringRef field, int64_t value) { SetScalar(field, &DocValue::SetInt64, value); }
void Document::set(StringRef field, int8_t value) { SetScalar(field, &DocValue::SetInt8, value); }
void Document::set(StringRef field, bool value) { SetScalar(field, &DocValue::SetBool, value); }
void Document::set(StringRef field, StringRef text) { SetScalar(field, &DocValue::SetUtf8, text); }

void Document::set(StringRef field, JsonRecordBase* document) {
  Document* nested = document ? document->document() : nullptr;
  // Without a document nothing is set, and a value already at the path stays.
  if (nested) SetScalar(field, &DocValue::SetDocument, nested);
}

void Document::setArray(StringRef field, std::span<JsonValue* const> values) {
  const bool isRoot = field == StringRef("\0", 1);
  Document* array = Alloc(arena_, isRoot, /*isArray=*/true);
  for (DocValue* value : values) {
    // The caller's document is changed in place. Only roots have their own times stamped by the
    // path methods, and as an element it is no longer one.
    if (value && value->GetType() == FIELD_TYPE_DOCUMENT) value->nested()->isRoot_ = false;
    // The index comes from the number of elements appended so far, so three values get 0, 1 and 2.
    // A null value still takes its place.
    const auto index = ArrayIndexDescriptor::AssociativeAt(array->numChild_);
    DocKeyValue* element = DocKeyValue::Alloc(arena_, /*isArrayElement=*/true);
    element->SetArrayKeyValue(NewInArena<ArrayIndexDescriptor>(arena_, index), value);
    StampCreated(element->mutableTimeDescriptor());
    // Elements are written with an array index instead of a field order, so none is assigned.
    array->AppendElement(element, /*setOrder=*/false);
  }
  JsonFieldNameParser parser(field);
  createOrInsertElement(&parser, array->asDocValue());
}

// Makes the empty container that a path still has to pass through, an array or a document as the
// segment says. It is never a root.
DocValue* Document::NewContainer(const PathSegment& segment) const {
  Document* container = Alloc(arena_, /*isRoot=*/false, segment.type == JsonFieldTypeArray);
  return NewInArena<DocValue>(arena_, container->asDocValue_);
}

DocKeyValue* Document::AppendSegment(const PathSegment& segment, DocValue* value) {
  DocKeyValue* child = DocKeyValue::Alloc(arena_, isArray_);
  // Only the last segment takes the caller's value. An earlier one gets an empty container, which
  // the caller's loop then steps into.
  child->SetKeyValue(segment.name, segment.isLast() ? value : NewContainer(segment));
  AppendElement(child, /*setOrder=*/segment.type != JsonFieldTypeArray);
  return child;
}

// Setting 7 at segments a, b in an empty document takes two rounds: the first appends a with an
// empty document, the second appends b with 7 in it and returns 0.
int Document::createOrInsertElement(JsonFieldNameParser* parser, DocValue* value) {
  for (Document* level = this;;) {
    level->DropCachedSize();
    if (level->isRoot_) StampReplaced(level->timeDescriptor_);
    PathSegment segment;
    if (int err = NextSegment(parser, &segment, "Failed to parse the fieldname")) return err;

    DocKeyValue* child = level->ChildAt(level->FindSegment(segment.name));
    // A container of the right kind is kept with its other children; only the field on the path
    // changes.
    const bool reused = !segment.isLast() && ContainerOf(child, segment);
    if (!child) {
      child = level->AppendSegment(segment, value);
    } else if (segment.isLast()) {
      child->SetKeyValue(segment.name, value);
    } else if (!reused) {
      // Whatever was here cannot hold the next segment and is lost: setting a, b where a is 5
      // replaces the 5 with a document.
      child->SetValue(level->NewContainer(segment));
    }
    StampCreated(child->mutableTimeDescriptor());
    if (segment.isLast()) return 0;

    level = child->nested();
    // A reused container keeps its own times, though the field that holds it was stamped above.
    if (!reused) StampCreated(level->timeDescriptor_);
  }
}

// Appends at every level without looking for an existing field, so adding a, b and then a, c
// leaves two fields named a. It suits callers that know the path is new.
int Document::AddElement(JsonFieldNameParser* parser, DocValue* value) {
  if (isRoot_) StampCreated(mutableTimeDescriptor());
  for (Document* level = this;;) {
    PathSegment segment;
    if (int err = NextSegment(parser, &segment, "Failed to parse the fieldname 2")) return err;
    DocKeyValue* child = level->AppendSegment(segment, value);
    if (segment.isLast()) {
      StampReplaced(child->mutableTimeDescriptor());
      return 0;
    }
    StampCreated(child->mutableTimeDescriptor());
    level = child->nested();
  }
}

// The marker is a null value with a delete time, the form in which the writer looks for delete
// markers when it sets the header's has-deletes bit.
int Document::setDelete(StringRef field) {
  DocValue* null = JsonValueAlloc(arena_);
  null->SetNull();
  JsonFieldNameParser parser(field);
  return setDelete(&parser, null);
}

int Document::setDelete(JsonFieldNameParser* parser, DocValue* value) {
  for (Document* level = this; level;) {
    PathSegment segment;
    if (int err = NextSegment(parser, &segment, "Failed to parse the fieldname")) return err;
    level->DropCachedSize();
    // Only the update time moves. Stamping the root as replaced, as createOrInsertElement does,
    // would hide its other stored fields.
    if (level->isRoot_) level->timeDescriptor_.SetUpdateTime(kRowTimeMarker);

    // By key, so that in an array the marker is always a new element.
    DocKeyValue* child = level->ChildAt(level->FindElement(segment.name));
    // A missing step is created, so the marker is recorded even for a field this document never
    // held.
    if (!child) {
      child = level->AppendSegment(segment, value);
      child->mutableTimeDescriptor().SetUpdateTime(kRowTimeMarker);
    } else if (segment.isLast()) {
      child->SetKeyValue(segment.name, value);
    }
    if (segment.isLast()) {
      StampDeleted(child->mutableTimeDescriptor());
      break;
    }
    // If a scalar or the wrong kind of container is in the way, the loop ends with no marker
    // placed, and the result is still 0.
    level = ContainerOf(child, segment);
  }
  return 0;
}

int Document::deleteField(StringRef field) {
  JsonFieldNameParser parser(field);
  return DeleteElement(&parser);
}

// Takes the field out of this document and leaves no marker or new time behind, unlike setDelete.
int Document::DeleteElement(JsonFieldNameParser* parser) {
  for (Document* level = this; level;) {
    PathSegment segment;
    if (int err = NextSegment(parser, &segment, "Failed to parse the fieldname in delete")) {
      return err;
    }
    level->DropCachedSize();
    const int32_t slot = level->FindSegment(segment.name);
    if (segment.isLast()) {
      // A field that is already absent counts as deleted, and so does one whose parent is missing.
      if (slot >= 0) level->VacateSlot(slot);
      break;
    }
    level = ContainerOf(level->ChildAt(slot), segment);
  }
  return 0;
}

}  // namespace vesk::fs
