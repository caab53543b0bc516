#pragma once

#include <cstdint>
#include <span>

#include "rowformat/row_tokens.h"

namespace vesk::fs {

class Arena;
class Document;
class RowIndexInfo;
struct SerFamInfo;

// Writes one family's part of a row to a printer: as tokens, or in JSON mode as a document. It owns
// nothing, serves one thread, and is used again after Reset or Init.
//
//   encoder.PutColumn("name");
//   encoder.PutValue(version, /*isLast=*/true);
//   encoder.PutBinary("value");
//
// The token operations return 0, or -1 for a call out of order or a length over its limit; the row
// is then to be abandoned.
class RowColEncoder {
 public:
  // With `compressTime` the times are compact, and the base time token that a reader needs ahead of
  // them is the caller's to write.
  void Init(PrinterCB printCB, void* printCBArg, int64_t baseTS = 0, bool compressTime = false,
            bool isJson = false, bool storeFullTs = false, Arena* arena = nullptr);
  // Starts another row with full times; the printer and the mode stay.
  void Reset();

  // A row that is nothing but its own delete.
  [[nodiscard]] int BuildRowDelete(int64_t version) { return BuildRowDelete(version, true); }
  // One of the row's own deletes, which head the row. After the last one nothing follows; after
  // any other, more of them or the row's first column.
  [[nodiscard]] int BuildRowDelete(int64_t version, bool isLast);

  [[nodiscard]] int PutColumn(StringRef name);
  // Sets the time of the next token, and whether that ends the column. Writes nothing.
  [[nodiscard]] int PutValue(int64_t version, bool isLast);
  [[nodiscard]] int PutValue(const RowColTime& time, bool isLast);
  [[nodiscard]] int PutBinary(StringRef data);
  [[nodiscard]] int PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq);
  [[nodiscard]] int PutDelete() { return PutTokenHead(kRowColDeleteAll); }
  [[nodiscard]] int PutDeleteExact() { return PutTokenHead(kRowColDeleteExact); }

  // Passes on bytes that are already encoded, in any state.
  int CopyEncodedBuffer(StringRef encoded);

  // JSON mode. Without a document the size is 0 and writing gives EINVAL.
  void SetArenaAndCreateJsonDoc(Arena* arena);
  void SetJsonDoc(Document* document) { jsonDoc_ = document; }
  uint32_t JsonDocGetSerializedSize();
  [[nodiscard]] int SerializeJsonDoc(RowIndexInfo* rowIndex = nullptr);
  [[nodiscard]] int SerializeJsonDoc(std::span<const SerFamInfo> families);

  bool isJson() const { return isJson_; }
  Arena* arena() const { return arena_; }
  Document* jsonDoc() const { return jsonDoc_; }

 private:
  enum State { kInit, kWritingFields, kWritingValues };

  int PutTokenHead(RowColValType type);

  RowColTokenWriter out_;
  State state_ = kInit;
  RowColTime rctime_;
  bool isLastValue_ = false;

  bool isJson_ = false;
  bool storeFullTs_ = false;
  Arena* arena_ = nullptr;
  Document* jsonDoc_ = nullptr;
};

}  // namespace vesk::fs
