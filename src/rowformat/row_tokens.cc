/*
 * Steps through a row one token at a time, and writes such tokens through a printer callback. The
 * parser keeps its place in RowColParseCtx, whose state and last value decide whether a token or a
 * column name comes next. Its helpers read on without checks, and the reader's ok() is asked once
 * the value or name is complete. The writer keeps no position, so its caller must follow the row's
 * order.
 */
#include "rowformat/row_tokens.h"

namespace vesk::fs {
namespace {

constexpr size_t kExternalFileBytes = 3 * sizeof(uint32_t);

// Without a base time the row holds only the cell time, so the entry time and uniquifier come from
// defaultTS, as does the cell time where the row has kRowColDefaultVersion.
void ReadTime(RowColParseCtx& ctx) {
  const RowColTime& defaults = ctx.defaultTS;
  if (ctx.baseTS > 0) {
    const uint8_t descriptor = ctx.reader.ReadByte();
    const ByteSpan fields = ctx.reader.ReadBytes(RowColTime::ByteSize(descriptor));
    ctx.rctime.DecodeFrom(ctx.baseTS, descriptor, fields, defaults.MergeSeq());
    return;
  }
  const auto cellTS = ctx.reader.ReadLe<int64_t>();
  ctx.rctime.Init(defaults.EntryTS(), cellTS == kRowColDefaultVersion ? defaults.CellTS() : cellTS,
                  defaults.MsUniq(), defaults.MergeSeq());
}

template <typename Length>
void ReadBinary(ByteReader& reader, RowColParseCtx::Value& value) {
  // The length is read through a copy of the reader, so that ReadString below starts at the prefix
  // and takes both. Five bytes as kRowColBinary8 give six bytes of data and a binOffset of 1.
  const size_t length = ByteReader(reader).ReadLe<Length>();
  value.binOffset = sizeof(Length);
  value.data = reader.ReadString(sizeof(Length) + length);
}

void ReadPayload(ByteReader& reader, RowColParseCtx::Value& value) {
  switch (value.type) {
    case kRowColDeleteAll:
    case kRowColDeleteExact:
    case kRowColMap:
      return;
    case kRowColExternalFile:
      value.data = reader.ReadString(kExternalFileBytes);
      return;
    case kRowColBinary8:
      return ReadBinary<uint8_t>(reader, value);
    case kRowColBinary16:
      return ReadBinary<uint16_t>(reader, value);
    case kRowColBinary32:
      return ReadBinary<uint32_t>(reader, value);
    default:
      return reader.Fail();
  }
}

int ParseValue(RowColParseCtx& ctx) {
  const uint8_t typeByte = ctx.reader.ReadByte();
  const auto type = static_cast<RowColValType>(typeByte & ~kRowColLastValueFlag);
  if (type == kRowColBaseTS) {
    ctx.baseTS = ctx.reader.ReadLe<int64_t>();
    // ReadTime takes zero to mean that there is no base time.
    if (ctx.baseTS <= 0) return -1;
    ctx.state = RowColParseCtx::kFoundBaseTS;
    return 0;
  }
  if (type != kRowColMap) ReadTime(ctx);
  ctx.value = {.isLast = (typeByte & kRowColLastValueFlag) != 0, .type = type};
  ReadPayload(ctx.reader, ctx.value);
  if (!ctx.reader.ok()) return -1;
  ctx.state = RowColParseCtx::kFoundValue;
  return 0;
}

int ParseAfterRun(RowColParseCtx& ctx) {
  const bool atEnd = ctx.reader.empty();
  // Unlike Value::data, the field is without its length prefix.
  if (!atEnd) ctx.field = ctx.reader.ReadString(ctx.reader.ReadLe<uint16_t>());
  if (!ctx.reader.ok()) return -1;
  ctx.state = atEnd ? RowColParseCtx::kFinished : RowColParseCtx::kFoundField;
  return 0;
}

}  // namespace

int RowColParseNext(RowColParseCtx* ctx) {
  if (ctx->state == RowColParseCtx::kFinished) return -1;
  // The value stays in the context after a column name is read, so isLast counts only together
  // with kFoundValue.
  const bool runEnded = ctx->state == RowColParseCtx::kFoundValue && ctx->value.isLast;
  return runEnded ? ParseAfterRun(*ctx) : ParseValue(*ctx);
}

void RowColTokenWriter::WriteBytes(StringRef bytes) const {
  if (!bytes.empty()) cb(cbarg, bytes.data(), bytes.size());
}

void RowColTokenWriter::WriteCount(size_t length) const {
  if (length != 0) cb(cbarg, nullptr, length);
}

void RowColTokenWriter::WriteNumber(uint64_t number, size_t width) const {
  char bytes[sizeof number];
  WriteBytes({bytes, StoreLow(bytes, number, width)});
}

// ParseValue expects compact times after this token, so compressTime must be set for the tokens
// that follow.
void RowColTokenWriter::WriteBaseTS() const {
  WriteNumber(kRowColBaseTS, 1);
  WriteNumber(baseTS, sizeof baseTS);
}

void RowColTokenWriter::WriteMap() const { WriteNumber(kRowColMap | kRowColLastValueFlag, 1); }

void RowColTokenWriter::WriteColumnName(StringRef name) const {
  WriteNumber(name.size(), sizeof(uint16_t));
  WriteBytes(name);
}

void RowColTokenWriter::WriteTokenHead(RowColValType type, bool isLast,
                                       const RowColTime& time) const {
  // Type and time leave in one callback. Without compressTime the entry time and uniquifier are
  // not written.
  char bytes[1 + RowColTime::kMaxBufSz];
  char* end = StoreLow(bytes, type | (isLast ? kRowColLastValueFlag : 0), 1);
  end =
      compressTime ? end + time.Encode(baseTS, end) : StoreLow(end, time.CellTS(), sizeof(int64_t));
  WriteBytes({bytes, end});
}

}  // namespace vesk::fs
