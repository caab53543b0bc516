/*
 * Turns one family's part of a row back into callbacks or documents. In token mode Decode advances
 * a parse context step by step and hands each value to DecodeValue, while a JSON row goes whole to
 * a single callback. The static functions use no callbacks: most place a root document in an arena
 * and fill it from the buffer or from an index header.
 */
#include "rowformat/row_decoder.h"

#include "base/arena.h"
#include "rowformat/document.h"

namespace vesk::fs {

int RowColDecoder::Decode(StringRef row, void* arg) const {
  if (isJson_) return cbs_->GetJsonDoc ? cbs_->GetJsonDoc(arg, row) : -1;

  RowColParseCtx ctx(row);
  // A base time token fits neither branch, and a map value is passed over, so both are consumed
  // without a callback.
  while (ctx.state != RowColParseCtx::kFinished) {
    if (int err = RowColParseNext(&ctx)) return err;
    if (ctx.state == RowColParseCtx::kFoundField) {
      if (!cbs_->StartColumn) return -1;
      cbs_->StartColumn(arg, ctx.field);
    } else if (ctx.state == RowColParseCtx::kFoundValue && ctx.value.type != kRowColMap) {
      if (int err = DecodeValue(ctx, arg)) return err;
    }
  }
  if (cbs_->EndRow) cbs_->EndRow(arg);
  return 0;
}

int RowColDecoder::DecodeValue(const RowColParseCtx& ctx, void* arg) const {
  const RowColParseCtx::Value& value = ctx.value;
  // Both callbacks are checked before either runs, so a missing one gives -1 and StartValue is not
  // left without its payload.
  const auto tell = [&](auto callback, auto... payload) {
    if (!cbs_->StartValue || !callback) return -1;
    cbs_->StartValue(arg, &ctx.rctime, value.isLast);
    callback(arg, payload...);
    return 0;
  };
  switch (value.type) {
    case kRowColDeleteAll:
      return tell(cbs_->GetDelete);
    case kRowColDeleteExact:
      return tell(cbs_->GetDeleteExact);
    case kRowColExternalFile: {
      ByteReader fid(value.data);
      // The first two numbers get statements of their own because C++ does not fix the order in
      // which call arguments are evaluated. Only the last read can stand inside the call.
      const auto cid = fid.ReadLe<uint32_t>();
      const auto cinum = fid.ReadLe<uint32_t>();
      return tell(cbs_->GetExtFile, cid, cinum, fid.ReadLe<uint32_t>());
    }
    default:
      return tell(cbs_->GetBinary, value.data.substr(value.binOffset));
  }
}

int RowColDecoder::DecodeJsonDocFromBuffer(Arena* arena, StringRef buffer, bool fullDecode,
                                           const TimeAndUniq* rowTs,
                                           const JsonParserCallbacks* parserCbs,
                                           Document** document) {
  Document* root = *document = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  // Set ahead of the parse, so that a time carried by the document can take its place.
  if (rowTs) root->mutableRootTimeDescriptor().SetTimestamp(*rowTs);
  DocByteReader reader(buffer);
  return root->ParseFromRowCol(&reader, parserCbs, fullDecode);
}

int RowColDecoder::CheckJsonDocToStore(StringRef buffer) {
  // The document is needed for the check alone and goes away with this local arena.
  Arena arena;
  Document* root = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  DocByteReader reader(buffer);
  const int err = root->ParseFromRowCol(&reader, nullptr, /*fullDecode=*/true,
                                        /*inOrderOnly=*/true);
  return err == 0 ? 0 : EINVAL;
}

int RowColDecoder::DecodeRowIndexHeader(StringRef buffer, RowIndexHeader* header) {
  DocByteReader reader(buffer);
  return Document::ParseRowIndexHeaderFromRowCol(&reader, header);
}

Document* RowColDecoder::DecodeJsonDocFromRowIndexHeader(Arena* arena,
                                                         const RowIndexHeader& header) {
  Document* root = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  root->ParseFromRowIndexHeader(header);
  root->isParsedFromRowIndexHeader_ = true;
  return root;
}

}  // namespace vesk::fs
