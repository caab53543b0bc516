#pragma once

#include "rowformat/document.h"

namespace vesk::fs {

// A document with its row key, as the table and stream interfaces hand it out. It owns neither.
// An empty path, like any path in a record without a document, is absent and cannot be set.
class JsonRecord final : public JsonRecordBase {
 public:
  // Without `init` it has no document yet.
  JsonRecord(StringRef key, Arena* arena, bool isRoot = true, bool isArray = false,
             bool init = true);

  StringRef rowkey() const { return rowkey_; }
  void SetRowKey(StringRef key) { rowkey_ = key; }
  Arena* userArena() const { return userArena_; }
  Document* document() override { return jsonDoc_; }
  void SetDocument(Document* document) { jsonDoc_ = document; }

  using JsonRecordBase::set;
  void set(StringRef field, ByteSpan binary) override { Set(field, binary); }
  void set(StringRef field, int64_t value) override { Set(field, value); }
  void set(StringRef field, bool value) override { Set(field, value); }
  void set(StringRef field, StringRef text) override { Set(field, text); }
  // The linked document's jsonCtx is `subRec` from then on.
  void set(StringRef field, JsonRecordBase* subRec) override;
  void setArray(StringRef field, std::span<JsonValue* const> values) override;

  const JsonValue* getValue(StringRef field) const override;
  const BinaryValue* getBytes(StringRef field) const override;
  const StringValue* getString(StringRef field) const override;
  int getLong(StringRef field, int64_t& value) const override;
  int getBoolean(StringRef field, bool& value) const override;
  int getArraySize(StringRef field, int& size) const override;
  JsonValue** getArrayAndSize(StringRef field, int& size) const override;

  // The path StringRef(), whose data is null, marks the whole record as deleted.
  int deleteField(StringRef field) override;

  void print(bool detail) const override;

 private:
  bool Reaches(StringRef field) const { return jsonDoc_ && !field.empty(); }

  template <typename T>
  void Set(StringRef field, T value) {
    if (Reaches(field)) jsonDoc_->set(field, value);
  }

  StringRef rowkey_;
  Document* jsonDoc_;
  Arena* userArena_;
};

}  // namespace vesk::fs
