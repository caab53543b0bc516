/*
 * Writes tokens in the order that a small state machine admits: the row's own deletes, one map
 * token, then columns with their values. PutValue only remembers a time and a last flag, and the
 * next token head takes them up. The JSON functions pass the state by and have the document
 * serialize itself to the same printer.
 */
#include "rowformat/row_encoder.h"

#include "rowformat/document.h"

namespace vesk::fs {

void RowColEncoder::Init(PrinterCB printCB, void* printCBArg, int64_t baseTS, bool compressTime,
                         bool isJson, bool storeFullTs, Arena* arena) {
  *this = {};
  out_ = {.cb = printCB, .cbarg = printCBArg, .baseTS = baseTS, .compressTime = compressTime};
  isJson_ = isJson;
  storeFullTs_ = storeFullTs;
  // Outside JSON mode the arena stays null, whatever the caller gave.
  if (isJson) arena_ = arena;
}

// The arguments are copied before Init clears the object. The full-time flag, the arena and the
// document are not passed on and fall back to their defaults.
void RowColEncoder::Reset() { Init(out_.cb, out_.cbarg, 0, false, isJson_); }

int RowColEncoder::BuildRowDelete(int64_t version, bool isLast) {
  if (state_ != kInit) return -1;
  out_.WriteNumber(kRowColDeleteAll | (isLast ? kRowColLastValueFlag : 0), 1);
  out_.WriteNumber(version, sizeof version);
  // The map token that opens the first column ends the head run.
  if (isLast) state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutColumn(StringRef name) {
  if (state_ == kWritingValues) return -1;
  // Later columns arrive in kWritingFields, so the map token is written once, ahead of the first.
  if (state_ == kInit) out_.WriteMap();
  state_ = kWritingFields;
  // A name of 65535 bytes still passes; one of 65536 gives -1.
  if (name.size() > UINT16_MAX) return -1;
  out_.WriteColumnName(name);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutValue(int64_t version, bool isLast) {
  return PutValue(RowColTime(kRowColInvalidEntryTS, version, 0), isLast);
}

int RowColEncoder::PutValue(const RowColTime& time, bool isLast) {
  if (state_ != kWritingValues) return -1;
  rctime_ = time;
  isLastValue_ = isLast;
  return 0;
}

// Without the last flag the state stays, and more values may follow in the column. After
// PutValue(9, false), PutDelete, PutValue(5, true) and PutBinary, the state is kWritingFields:
// another PutBinary gives -1, and PutColumn is accepted.
int RowColEncoder::PutTokenHead(RowColValType type) {
  if (state_ != kWritingValues) return -1;
  out_.WriteTokenHead(type, isLastValue_, rctime_);
  if (isLastValue_) state_ = kWritingFields;
  return 0;
}

int RowColEncoder::PutBinary(StringRef data) {
  if (data.size() > UINT32_MAX) return -1;
  // One width picks both the token type and the size of the length field, so a reader can tell the
  // second from the first.
  const uint32_t width = WidthOf(data.size());
  const RowColValType type = width == 1   ? kRowColBinary8
                             : width == 2 ? kRowColBinary16
                                          : kRowColBinary32;
  if (int err = PutTokenHead(type)) return err;
  out_.WriteNumber(data.size(), width);
  out_.WriteBytes(data);
  return 0;
}

int RowColEncoder::PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  if (int err = PutTokenHead(kRowColExternalFile)) return err;
  // Four bytes each, in the order in which RowColDecoder::DecodeValue reads them.
  for (const uint32_t number : {cid, cinum, uniq}) out_.WriteNumber(number, sizeof number);
  return 0;
}

int RowColEncoder::CopyEncodedBuffer(StringRef encoded) {
  out_.WriteBytes(encoded);
  return 0;
}

void RowColEncoder::SetArenaAndCreateJsonDoc(Arena* arena) {
  arena_ = arena;
  // Creates no document: until SetJsonDoc is called the size is 0 and serializing gives EINVAL.
  jsonDoc_ = nullptr;
}

uint32_t RowColEncoder::JsonDocGetSerializedSize() {
  return jsonDoc_ ? jsonDoc_->GetRowColSerializedSize(storeFullTs_) : 0;
}

int RowColEncoder::SerializeJsonDoc(RowIndexInfo* rowIndex) {
  if (!jsonDoc_) return EINVAL;
  DocByteWriter writer(out_.cb, out_.cbarg);
  return jsonDoc_->RowColSerialize(&writer, storeFullTs_, rowIndex);
}

int RowColEncoder::SerializeJsonDoc(std::span<const SerFamInfo> families) {
  if (!jsonDoc_) return EINVAL;
  DocByteWriter writer(out_.cb, out_.cbarg);
  return jsonDoc_->RowColSerializeWithMultiCF(&writer, families);
}

}  // namespace vesk::fs
