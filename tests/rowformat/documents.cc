/*
 * Builds documents in the fixture's arena, writes and parses them, and prints them as short text
 * for comparing. Field, Element, Fill and Root assemble a tree from values; Encode turns it into
 * bytes and Decode turns bytes back into a tree. The builders copy keys and decimal digits into
 * the arena, so callers may pass temporaries. Failures in Encode and Decode are recorded with
 * EXPECT, so both still return to the caller.
 */
#include "documents.h"

#include "base/string_printf.h"
#include "rowformat/row_decoder.h"

namespace vesk::fs::test {
namespace {

// A create time of 5 with uniquifier 7, an update at 9 and no delete give @5.7/9/0; a uniquifier
// of zero is left out.
std::string ShowTimes(const TimeDescriptor& times) {
  std::string text;
  for (const auto& time : {times.GetCreateTime(), times.GetUpdateTime(), times.GetDeleteTime()}) {
    text += (text.empty() ? "@" : "/") + std::to_string(time.time_);
    if (time.uniq_ != 0) text += "." + std::to_string(time.uniq_);
  }
  return text;
}

// Some types get a mark: t for times, quotes for text, angle brackets for binary. Integers and
// floating-point numbers do not, so an integer 2 and a double 2 print alike.
std::string ShowValue(const DocValue& value, bool withTimes) {
  const FIELDTYPE type = value.GetType();
  if (value.IsDocument()) return Show(value.nested(), withTimes);
  if (IsIntegerType(type)) return std::to_string(value.INT64Value());
  if (IsNumberType(type)) return StringPrintf("%g", value.DoubleValue());
  if (IsTimeType(type)) return "t" + std::to_string(value.TimeValue());
  if (type == FIELD_TYPE_BOOL) return value.BoolValue() ? "true" : "false";
  if (type == FIELD_TYPE_UTF8) return "'" + std::string(value.GetStringValue().view()) + "'";
  if (type == FIELD_TYPE_BINARY) return "<" + ToHex(value.GetBinaryValue().view()) + ">";
  if (type == FIELD_TYPE_DECIMAL) return Decimal(*value.GetDecimal()).AsCStr();
  return type == FIELD_TYPE_NULL ? "null" : "unset";
}

}  // namespace

void AppendToString(void* text, const char* bytes, size_t len) {
  static_cast<std::string*>(text)->append(bytes, len);
}

std::string Show(const Document* document, bool withTimes) {
  if (!document) return "none";
  std::string text;
  for (const DocKeyValue* child : document->children()) {
    if (!text.empty()) text += ",";
    if (!document->isArray()) text.append(child->key()).append(":");
    text += ShowValue(*child->value(), withTimes);
    if (withTimes) text += ShowTimes(child->timeDescriptor());
  }
  text = document->isArray() ? "[" + text + "]" : "{" + text + "}";
  // A nested document's times are printed with the field that holds it, so only a root adds its
  // own.
  return withTimes && document->isRoot() ? text + ShowTimes(document->timeDescriptor()) : text;
}

std::string Encode(Document* document, bool storeFullTs, RowIndexInfo* rowIndex) {
  const uint32_t size = document->GetRowColSerializedSize(storeFullTs);
  std::string bytes;
  DocByteWriter writer(AppendToString, &bytes);
  EXPECT_EQ(document->RowColSerialize(&writer, storeFullTs, rowIndex), 0);
  // Compared while the writer is still alive, so RowColSerialize must have passed on all its bytes
  // by the time it returns.
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

DocValue* DocumentTest::Null() {
  DocValue* value = JsonValueAlloc(&arena_);
  value->SetNull();
  return value;
}

DocValue* DocumentTest::Dec(StringRef hex, uint32_t scale, uint32_t precision) {
  const StringRef bytes = Keep(FromHex(hex));
  return Value(&DocValue::SetDecimal,
               NewInArena<DecimalValue>(&arena_, scale, precision, bytes.size(), bytes.data()));
}

DocKeyValue* DocumentTest::Field(StringRef key, DocValue* value, const TimeDescriptor& times) {
  DocKeyValue* field = DocKeyValue::Alloc(&arena_, false);
  field->SetKeyValue(Keep(key), value);
  field->mutableTimeDescriptor() = times;
  return field;
}

DocKeyValue* DocumentTest::Element(char position, DocValue* value, const TimeDescriptor& times) {
  DocKeyValue* element = Field("", nullptr, times);
  const auto index = ArrayIndexDescriptor::Associative(times.GetCreateTime(), {&position, 1});
  element->SetArrayKeyValue(NewInArena<ArrayIndexDescriptor>(&arena_, index), value);
  return element;
}

Document* DocumentTest::Fill(bool isRoot, bool isArray, Fields fields) {
  Document* document = Document::Alloc(&arena_, isRoot, isArray);
  for (DocKeyValue* field : fields) document->AppendElement(field, !isArray);
  return document;
}

Document* DocumentTest::Root(const TimeDescriptor& times, Fields fields) {
  Document* root = Fill(true, false, fields);
  root->mutableTimeDescriptor() = times;
  root->mutableRootTimeDescriptor().SetTimestamp(times.GetUpdateTime());
  return root;
}

Document* DocumentTest::Decode(StringRef bytes, bool fullDecode) {
  Document* document = nullptr;
  // The bytes are copied because, without fullDecode, some decoding happens after this call, when
  // the caller's string may be gone.
  EXPECT_EQ(RowColDecoder::DecodeJsonDocFromBuffer(&arena_, Keep(bytes), fullDecode, nullptr,
                                                   nullptr, &document),
            0);
  return document;
}

}  // namespace vesk::fs::test
