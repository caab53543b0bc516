#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "rowformat/byte_streams.h"
#include "rowformat/row_time.h"

namespace vesk::fs {

class Arena;
class DocKeyValue;
class Document;

struct DBTimeRange {
  void Widen(int64_t time) {
    mints_ = std::min(mints_, time);
    maxts_ = std::max(maxts_, time);
  }

  int64_t mints_ = std::numeric_limits<int64_t>::max();
  int64_t maxts_ = std::numeric_limits<int64_t>::min();
};

// What a merge found out about its output.
class RowMeta {
 public:
  void Init() { *this = {}; }
  void SetDeletes(bool hasDeletes = true) { hasDeletes_ = hasDeletes; }
  bool HasDeletes() const { return hasDeletes_; }
  void SetCompressedTimes(bool compressed = true) { hasCompressedTimes_ = compressed; }
  bool HasCompressedTimes() const { return hasCompressedTimes_; }

 private:
  bool hasCompressedTimes_ = false;
  bool hasDeletes_ = false;
};

// One version of a cell as a filter sees it. A merge knows no key, family name or entry time.
struct KeyValue {
  StringRef key_;
  StringRef family_;
  StringRef qualifier_;
  StringRef value_;
  int64_t version_ = 0;
  int familyId_ = 0;
  RowColEntryTime entryTm_;
};

// True drops the version.
using PushDownFilterCB = bool(void* arg, KeyValue* kv);

// The filter of a document merge, which is asked about a field before those inside it.
struct JsonReducerCallbacks {
  int (*StartNode)(void* ctx, DocKeyValue* field) = nullptr;  // Nonzero drops the field.
  void (*StopNode)(void* ctx) = nullptr;                      // Ends a field that was let through.
  void* ctx = nullptr;
};

// Receives a merged document, which is null when nothing survives.
using PrintDocCB = void (*)(void* arg, Document* merged);

// Stores the document in the Document* that `arg` points to.
void copyMergedDoc(void* arg, Document* merged);

// The defaults keep every version that is not deleted, and no delete marker.
struct ReducerOptions {
  int familyId = 0;  // For the filter.

  // Rows: an older version is kept only to make up `minNumValues`, and no delete at or before it
  // is written. Documents: when positive, the bound of expiry.
  int64_t minCellTS = 0;
  int64_t maxCellTS = std::numeric_limits<int64_t>::max();  // Rows: exclusive.
  int64_t reqMinCellTS = 0;   // Rows: an older version counts, but is not written.
  int64_t minDelEntryTS = 0;  // Deletes that entered the table before it are not kept.
  int minNumValues = 0;
  int maxNumValues = std::numeric_limits<int>::max();

  // The projection, none when empty: column names in ascending order, or field paths in the order
  // of JsonFieldNameComparator. The caller keeps them alive, for a document as long as the result.
  std::span<const StringRef> fields;

  bool keepDeletes = false;
  bool compressTime = false;  // Rows: write compact times.

  // Documents only.
  int ttl = 0;
  bool insOrder = false;       // Merge the insertion orders of fields.
  bool isFinalReduce = false;  // The result goes to a reader, so array positions are known.
  bool getDeletes = false;     // For replication: projected fields that are gone become deletes.
  bool readAllCFs = false;     // A projection that finds nothing may give an empty document.
  bool isRowIdx = false;       // Kept for the caller.
};

// Merges the stored versions of one family of a row, be they tokens or documents. It serves one
// thread, and never copies a value.
class RowColReducer {
 public:
  RowColReducer() = default;
  explicit RowColReducer(const ReducerOptions& options) { Init(options); }

  // Also undoes every setter but SetJsonReducerCB.
  void Init(const ReducerOptions& options);
  const ReducerOptions& options() const { return options_; }

  void SetFilterKeyValueCB(PushDownFilterCB* cb, void* arg) {
    filterKeyValueCB_ = cb;
    filterKeyValueArg_ = arg;
  }
  // The caller's accumulators, which are only ever widened: the cell times written, and the latest
  // entry time examined.
  void SetTimeRange(DBTimeRange* range) { cellTSRange_ = range; }
  void SetMaxEntryTm(RowColEntryTime* time) { maxEntryTm_ = time; }

  void SetMergeDelete(bool merge) { mergeDeletes_ = merge; }  // Kept for the caller.
  bool MergeDelete() const { return mergeDeletes_; }
  void SetIsReplWithProjection(bool is) { isReplWithProjection_ = is; }
  bool IsReplWithProjection() const { return isReplWithProjection_; }

  // The hooks are called once SetApplyFilter has turned them on.
  void SetJsonReducerCB(const JsonReducerCallbacks& callbacks) { jsonFilterCB_ = callbacks; }
  void SetApplyFilter(bool apply) { applyFilter_ = apply; }
  void CleanupFilterCtx() const;

  // Merges rows, given newest first, into one. `defTS` is empty, or holds for each row what its
  // full times leave out. Nothing is written when nothing survives. Returns 0, or -1 for a
  // malformed row, after which the output is to be discarded.
  [[nodiscard]] int Reduce(std::span<const StringRef> rows, std::span<const RowColTime> defTS,
                           RowMeta* meta, PrinterCB cb, void* cbarg) const;
  [[nodiscard]] int Reduce(std::span<const StringRef> rows, PrinterCB cb, void* cbarg) const {
    return Reduce(rows, {}, nullptr, cb, cbarg);
  }

  // Merges documents by their times; their order only breaks ties. The result is made in `arena`
  // and shares nodes with the inputs, or is one of them. Inputs are decoded and sorted as needed,
  // and expired ones are replaced by null. Returns 0, or the error of an input that does not
  // decode; then, and without inputs, `cb` is not called.
  [[nodiscard]] int Reduce(Arena* arena, std::span<Document*> docs, RowMeta* meta, PrintDocCB cb,
                           void* cbarg) const;
  // The same in the first document's arena.
  [[nodiscard]] int Reduce(std::span<Document*> docs, RowMeta* meta, PrintDocCB cb,
                           void* cbarg) const;
  // The same for serialized documents. `defTs` is empty, or holds for each the row time to use if
  // it carries none.
  [[nodiscard]] int ReduceJson(Arena* arena, std::span<const StringRef> bufs,
                               std::span<const RowColTime> defTs, PrintDocCB cb, void* cbarg) const;

 private:
  friend class DocumentMerger;
  friend class RowMerger;

  ReducerOptions options_;
  bool mergeDeletes_ = false;
  bool isReplWithProjection_ = false;
  bool applyFilter_ = false;
  DBTimeRange* cellTSRange_ = nullptr;
  RowColEntryTime* maxEntryTm_ = nullptr;
  PushDownFilterCB* filterKeyValueCB_ = nullptr;
  void* filterKeyValueArg_ = nullptr;
  JsonReducerCallbacks jsonFilterCB_;
};

// Replaces by null the versions last updated before `minTs`, except that a live version keeps alive
// those written up to `ttl` before it was created.
void ProcessDocsForTTLExpiry(std::span<Document*> docs, int64_t minTs, int ttl);

bool ValidateDocsSorted(std::span<Document* const> docs);

}  // namespace vesk::fs
