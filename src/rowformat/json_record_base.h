#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "rowformat/doc_value.h"

namespace vesk::fs {

// Reading and changing a document by field path. Everything lives in an arena, and one thread at a
// time uses a tree and its arena.
//
// Nothing is copied: keys are parts of the paths given, and those, strings, bytes and documents
// must all outlive the tree. A path that is absent, malformed or leads to another type gives null
// or EINVAL, and leaves the output alone.
class JsonRecordBase {
 public:
  // Each creates the documents and arrays that its path needs.
  virtual void set(StringRef field, ByteSpan binary) = 0;
  virtual void set(StringRef field, int64_t value) = 0;
  virtual void set(StringRef field, bool value) = 0;
  virtual void set(StringRef field, StringRef text) = 0;
  virtual void set(StringRef field, JsonRecordBase* document) = 0;
  virtual void setArray(StringRef field, std::span<JsonValue* const> values) = 0;
  // Without these, a literal would be taken for a boolean, and a temporary would be linked.
  void set(StringRef field, const char* text) { set(field, StringRef(text)); }
  void set(StringRef field, std::string&& text) = delete;

  virtual const JsonValue* getValue(StringRef field) const = 0;
  virtual const BinaryValue* getBytes(StringRef field) const = 0;
  virtual const StringValue* getString(StringRef field) const = 0;
  [[nodiscard]] virtual int getLong(StringRef field, int64_t& value) const = 0;  // INT64 only.
  [[nodiscard]] virtual int getBoolean(StringRef field, bool& value) const = 0;
  // Vacated slots count.
  [[nodiscard]] virtual int getArraySize(StringRef field, int& size) const = 0;
  // The values of an array's slots, null for a vacated one. Only a JsonRecord provides them.
  virtual JsonValue** getArrayAndSize(StringRef field, int& size) const = 0;
  JsonValue** getArray(StringRef field) const {
    int size = 0;
    return getArrayAndSize(field, size);
  }

  // Takes the field out of the tree; an absent one is no error.
  virtual int deleteField(StringRef field) = 0;

  virtual void print(bool detail) const = 0;
  int64_t getTimeStamp() const { return 0; }
  void destroy() {}  // The arena frees it.

  // The tree itself; null for a record without one.
  virtual Document* document() = 0;

 protected:
  ~JsonRecordBase() = default;
};

}  // namespace vesk::fs
