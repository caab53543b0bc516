// Building, printing and coding documents in tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "rowformat/arena_objects.h"
#include "rowformat/decimal.h"
#include "rowformat/document.h"
#include "support/bytes.h"

namespace vesk::fs::test {

// A printer that appends to a std::string.
void AppendToString(void* text, const char* bytes, size_t len);

// Like {a:1,b:["x",null]}. With times, each field and a root end in @create/update/delete.
std::string Show(const Document* document, bool withTimes = false);

// Fails the test unless it is written, at exactly the size announced.
std::string Encode(Document* document, bool storeFullTs = true, RowIndexInfo* rowIndex = nullptr);

inline TimeDescriptor Times(uint64_t create, uint64_t update, uint64_t del = 0) {
  return {{create}, {update}, {del}};
}
inline TimeDescriptor At(uint64_t time) { return Times(time, time); }

class DocumentTest : public testing::Test {
 protected:
  using Fields = std::initializer_list<DocKeyValue*>;

  template <typename T>
  DocValue* Value(void (DocValue::*setter)(T), std::type_identity_t<T> content) {
    DocValue* value = JsonValueAlloc(&arena_);
    (value->*setter)(content);
    return value;
  }
  DocValue* Null();
  DocValue* Int(int64_t number) { return Value(&DocValue::SetInt64, number); }
  DocValue* Text(StringRef text) { return Value(&DocValue::SetUtf8, Keep(text)); }
  DocValue* Dec(StringRef hex, uint32_t scale, uint32_t precision = 0);
  DocValue* Doc(Fields fields) { return Fill(false, false, fields)->asDocValue(); }
  DocValue* Array(Fields elements) { return Fill(false, true, elements)->asDocValue(); }

  DocKeyValue* Field(StringRef key, DocValue* value, const TimeDescriptor& times = At(1));
  // Inserted into its array at its create time.
  DocKeyValue* Element(char position, DocValue* value, const TimeDescriptor& times);
  // Its row time is its update time.
  Document* Root(const TimeDescriptor& times, Fields fields);
  Document* NewRoot() { return Document::Alloc(&arena_, true, false); }

  StringRef Keep(StringRef bytes) { return AllocAndCopy(&arena_, bytes); }
  // Fails the test unless it parses.
  Document* Decode(StringRef bytes, bool fullDecode = true);

  Arena arena_;

 private:
  Document* Fill(bool isRoot, bool isArray, Fields fields);
};

}  // namespace vesk::fs::test
