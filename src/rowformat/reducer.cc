/*
 * Holds the entry points of a merge. Token rows go to a RowMerger and documents to a
 * DocumentMerger, each built for the one call and reading its settings from this reducer.
 * Serialized documents are decoded first and then take the same path as the others.
 */
#include "rowformat/reducer.h"

#include <vector>

#include "rowformat/diagnostics.h"
#include "rowformat/document.h"
#include "rowformat/document_merger.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_merger.h"

namespace vesk::fs {

void copyMergedDoc(void* arg, Document* merged) { *static_cast<Document**>(arg) = merged; }

void RowColReducer::Init(const ReducerOptions& options) {
  // The hooks are saved across the reset, which turns `applyFilter_` off, so they stay idle until
  // SetApplyFilter is called again.
  const JsonReducerCallbacks hooks = jsonFilterCB_;
  *this = RowColReducer();
  jsonFilterCB_ = hooks;
  options_ = options;
  // Derived from the options, so SetIsReplWithProjection has an effect only when called after
  // Init.
  isReplWithProjection_ = options.getDeletes && !options.fields.empty();
}

void RowColReducer::CleanupFilterCtx() const {
  if (jsonFilterCB_.StopNode) jsonFilterCB_.StopNode(jsonFilterCB_.ctx);
}

int RowColReducer::Reduce(std::span<const StringRef> rows, std::span<const RowColTime> defTS,
                          RowMeta* meta, PrinterCB cb, void* cbarg) const {
  return RowMerger(*this, meta, cb, cbarg).Reduce(rows, defTS);
}

int RowColReducer::Reduce(Arena* arena, std::span<Document*> docs, RowMeta* meta, PrintDocCB cb,
                          void* cbarg) const {
  if (docs.empty()) return 0;
  Document* merged = nullptr;
  if (int err = DocumentMerger(*this, arena).Reduce(docs, &merged)) return err;
  // The flag is only ever raised here, so a `meta` that is used for several merges keeps it until
  // its Init.
  if (merged && meta && merged->timeDescriptor().IsDeleteMarker()) meta->SetDeletes();
  cb(cbarg, merged);
  return 0;
}

int RowColReducer::Reduce(std::span<Document*> docs, RowMeta* meta, PrintDocCB cb,
                          void* cbarg) const {
  // An earlier merge may have expired the first.
  const auto first = std::ranges::find_if(docs, std::identity());
  // Without documents the null arena does no harm, as the overload above returns before using it.
  return Reduce(first == docs.end() ? nullptr : (*first)->arena(), docs, meta, cb, cbarg);
}

int RowColReducer::ReduceJson(Arena* arena, std::span<const StringRef> bufs,
                              std::span<const RowColTime> defTs, PrintDocCB cb, void* cbarg) const {
  std::vector<Document*> docs(bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) {
    TimeAndUniq rowTs;
    // A buffer without an entry in `defTs` gets a default-constructed row time.
    if (i < defTs.size()) rowTs = {static_cast<uint64_t>(defTs[i].EntryTS()), defTs[i].MsUniq()};
    // One buffer that fails ends the whole merge, before `cb` has been called.
    if (int err = RowColDecoder::DecodeJsonDocFromBuffer(arena, bufs[i], /*fullDecode=*/true,
                                                         &rowTs, nullptr, &docs[i])) {
      PrintLine("Failed to decode the document from rowcol, err %u", err);
      return err;
    }
  }
  return Reduce(arena, docs, nullptr, cb, cbarg);
}

bool ValidateDocsSorted(std::span<Document* const> docs) {
  // Null entries, which expiry leaves behind, count as sorted, and so does an empty list.
  return std::ranges::all_of(docs, [](const Document* doc) { return !doc || doc->sorted(); });
}

}  // namespace vesk::fs
