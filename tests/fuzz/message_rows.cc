/*
 * Builds message rows as documents in a local arena and returns them serialized, plain or
 * LZ4-compressed, with each result held in a std::string that outlives the arena.
 */
#include "fuzz/message_rows.h"

#include <vector>

#include "base/arena.h"
#include "base/byte_reader.h"
#include "compress/compression_type.h"
#include "fuzz/fuzz_target.h"
#include "rowformat/document.h"

namespace vesk::fs::test {

std::string MessageRowDocument(std::initializer_list<std::string_view> values) {
  Arena arena;
  Document* row = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  std::vector<JsonValue*> messages;
  for (const std::string_view value : values) {
    Document* message = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
    message->set("k", AsBytes("key"));
    message->set("v", AsBytes(value));
    // These pointers need the arena alive until the row is serialized.
    messages.push_back(message->asDocValue());
  }
  row->setArray("m", messages);
  // The count is stored in one signed byte, so a row can hold at most 127 values here.
  row->set("c", static_cast<int8_t>(values.size()));
  row->set("p", StringRef("producer"));
  std::string bytes;
  DocByteWriter writer(AppendToString, &bytes);
  VESK_CHECK(row->RowColSerialize(&writer, /*storeFullTs=*/true) == 0);
  return bytes;
}

std::string CompressedMessageRowDocument(std::initializer_list<std::string_view> values) {
  Arena arena;
  return std::string(
      Document::CompressSerializedDoc(MessageRowDocument(values), CompressionType::LZ4, &arena));
}

}  // namespace vesk::fs::test
