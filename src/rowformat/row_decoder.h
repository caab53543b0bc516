#pragma once

#include <cstdint>
#include <span>

#include "rowformat/row_tokens.h"

namespace vesk::fs {

class Arena;
class Document;
class RowIndexHeader;
struct FamilyConstraint;
struct JsonParserCallbacks;
struct PartialReadInfo;
struct TimeAndUniq;

// What a decoder tells about a row; names and data point into the row. A token whose callback is
// null fails the decoding.
struct TokenCallbacks {
  void (*StartColumn)(void* arg, StringRef name) = nullptr;
  // Comes ahead of each of the next four. The row's own deletes come before any column.
  void (*StartValue)(void* arg, const RowColTime* time, bool isLast) = nullptr;
  void (*GetDelete)(void* arg) = nullptr;
  void (*GetExtFile)(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq) = nullptr;
  void (*GetBinary)(void* arg, StringRef data) = nullptr;
  void (*GetDeleteExact)(void* arg) = nullptr;
  int (*GetJsonDoc)(void* arg, StringRef document) = nullptr;
  // Optional. A row may end with the map token, and then no value was told to be the last.
  void (*EndRow)(void* arg) = nullptr;
};

// Reads one family's part of a row. It is safe on any bytes, and holds no state but its callbacks.
class RowColDecoder {
 public:
  void Init(const TokenCallbacks* callbacks, bool isJson) {
    cbs_ = callbacks;
    isJson_ = isJson;
  }

  // Returns 0, or -1 for a malformed row; the callbacks made until then stand. In JSON mode it
  // returns what GetJsonDoc does.
  [[nodiscard]] int Decode(StringRef row, void* arg) const;

  // Whether a caller's bytes are one document that readers of the stored row can take as it is:
  // its fields in key order at every level, each key once. 0, or EINVAL (printed), also for bytes
  // that are no document. Cut short is EINVAL too: a put carries the whole document.
  [[nodiscard]] static int CheckJsonDocToStore(StringRef buffer);

  // The documents of the following live in `arena` and refer to the bytes they came from.

  // `rowTs`, if given, is the row time of a document that carries none. After an error the document
  // holds what was read until then.
  [[nodiscard]] static int DecodeJsonDocFromBuffer(Arena* arena, StringRef buffer, bool fullDecode,
                                                   const TimeAndUniq* rowTs,
                                                   const JsonParserCallbacks* parserCbs,
                                                   Document** document);

  [[nodiscard]] static int DecodeRowIndexHeader(StringRef buffer, RowIndexHeader* header);

  // A document with the header's times and no fields.
  static Document* DecodeJsonDocFromRowIndexHeader(Arena* arena, const RowIndexHeader& header);

  // Decodes one slice for each of the constraint's fields and merges those fields into one
  // document, which is null when nothing is left. `rowTs`, if given, becomes its row time.
  [[nodiscard]] static int DecodePartialJsonDocFromBuffer(Arena* arena,
                                                          const FamilyConstraint& constraint,
                                                          std::span<const PartialReadInfo> slices,
                                                          const TimeAndUniq* rowTs, bool insOrder,
                                                          Document** document);

 private:
  int DecodeValue(const RowColParseCtx& ctx, void* arg) const;

  const TokenCallbacks* cbs_ = nullptr;
  bool isJson_ = false;
};

}  // namespace vesk::fs
