// Decoding slices of a document with the help of its row index.

#include <cinttypes>
#include <vector>

#include "dbserver_records.pb.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document_parser.h"
#include "rowformat/reducer.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_index.h"

namespace vesk::fs {
namespace {

// A document that the slice starts inside of.
struct OpenDocument {
  Document* document;
  // Gives the depth, and the time against which the times of the fields inside are resolved.
  DocumentLevel level;
  // Used only by the trace; the root has none.
  StringRef key;
};

// The index holds times as they were in memory, where they may still be the marker.
TimeDescriptor Resolved(const TimeDescriptor& times, const TimeAndUniq& reference) {
  return {ResolveTime(times.GetCreateTime(), reference),
          ResolveTime(times.GetUpdateTime(), reference),
          ResolveTime(times.GetDeleteTime(), reference)};
}

// Adds the fields that enclose the entry's. None is an array, since those have no entries inside.
void OpenAncestors(const RowIndexEntry& entry, StringRef key, std::vector<OpenDocument>* open) {
  // Each '\0' ends the name of an enclosing field, and what follows the last one is the entry's
  // own field, which is not opened. The key "a\0b\0c" opens a, then b inside a, and leaves c.
  for (size_t end; (end = key.find('\0')) != StringRef::npos; key.remove_prefix(end + 1)) {
    const OpenDocument parent = open->back();
    Arena* arena = parent.document->arena();
    // The root is already in the list, so the first ancestor reads item 1, the second item 2, and
    // item 0 is not used here.
    const TimeDescriptor times =
        Resolved(TimesOf(entry.ancestorsinfo(open->size())), parent.level.parentTs);

    Document* document = Document::Alloc(arena, /*isRoot=*/false, /*isArray=*/false);
    document->mutableTimeDescriptor() = times;
    DocKeyValue* field = DocKeyValue::Alloc(arena, /*isArrayElement=*/false);
    field->SetKeyValue(key.substr(0, end), document->asDocValue());
    field->mutableTimeDescriptor() = times;
    // Linked before any of the slice is parsed, so the enclosing field stands ahead of the
    // siblings that the slice adds to the same parent later.
    parent.document->AppendElement(field, /*setOrder=*/true);
    open->push_back({document, parent.level.Inside(times), field->key()});
  }
}

// Shows a document after its turn in FillDocuments, with what is left of the slice and the error
// so far.
void TraceLevel(const OpenDocument& open, size_t levels, const DocByteReader& reader, int err) {
  const Document& document = *open.document;
  PrintLine("anc %zu %u %u %zu %zu %d %d", levels, open.level.depth, document.numChild(),
            reader.position(), reader.remaining(), reader.isPartial(), err);
  PrintLine(" curdoc %p up=%" PRIu64, static_cast<const void*>(&document),
            document.timeDescriptor().GetUpdateTime().time_);
  for (const DocKeyValue* child : document.children()) {
    PrintLine(" Child key=%s, len=%zu so=%u sz=%u ut=%" PRIu64 " - levelKey=%s %u - childType %d, ",
              PrintableKey(child->key()).c_str(), child->key().size(), child->orderOfField(),
              child->nested() ? child->nested()->numChild() : 0,
              child->timeDescriptor().GetUpdateTime().time_, PrintableKey(open.key).c_str(),
              open.level.depth, child->type());
  }
}

// Reads the rest of each document, from the innermost out, until the slice ends.
void FillDocuments(DocByteReader* reader, std::span<const OpenDocument> open) {
  // The root comes first in the list, and its parent time is the row's time.
  const TimeAndUniq& rowTs = open.front().level.parentTs;
  DocumentParser parser(reader, nullptr, /*isSlice=*/true);
  int err = 0;
  // All documents share one reader, and each body goes on where the one before ended. With the
  // root, a and b open, the slice holds the rest of b, then the rest of a, then the rest of the
  // root.
  for (const OpenDocument& current : std::views::reverse(open)) {
    // After the first error no further body is read, but the loop goes on.
    if (err == 0) err = parser.ParseDocBody(*current.document, current.level, rowTs);
    // Done even for documents that got no bytes, so that none of the open ones is left unmarked
    // when the slice ends early.
    current.document->MarkSorted();
    if (traceRowIndex) TraceLevel(current, open.size(), *reader, err);
  }
  // No error is returned, and the caller keeps the fields read so far. EINVAL and kErrPartialRead
  // are not even reported.
  if (err != 0 && err != EINVAL && err != kErrPartialRead) {
    PrintLine("Failed to parse the partial document 2 %d.", err);
  }
}

Document* DecodeSlice(Arena* arena, const PartialReadInfo& slice, StringRef bytes,
                      StringRef field) {
  DocByteReader reader(bytes, /*isPartial=*/true);
  // The protobuf default instances live as long as the program, so the references stay valid. A
  // default entry has no ancestors, so with it only a start key without enclosing fields gets past
  // the check of the levels.
  return ParseDocFromPartialRowCol(
      &reader, arena, slice.startRIE ? *slice.startRIE : RowIndexEntry::default_instance(),
      slice.startKey, convertToComparable(field),
      slice.rowIdxHdr ? *slice.rowIdxHdr : RowIndexHeader::default_instance(), slice.readOffset);
}

}  // namespace

// Builds the root from the index header, opens the fields that enclose `startKey`, and reads the
// slice into them. Each early return gives the root with only what the header supplied, so a
// failure does not show in the result. `targetKey` serves only the error message.
Document* ParseDocFromPartialRowCol(DocByteReader* reader, Arena* arena, const RowIndexEntry& entry,
                                    StringRef startKey, StringRef targetKey,
                                    const RowIndexHeader& header, uint32_t offset) {
  Document* root = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  root->ParseFromRowIndexHeader(header);
  // Taken before the root's own times are resolved, as it is what their markers are resolved
  // against.
  const TimeAndUniq rowTs = root->rootTimeDescriptor().GetTimestamp();
  root->mutableTimeDescriptor() = Resolved(root->timeDescriptor(), rowTs);

  if (offset == 0) {
    // The record stands for the header, which only has to be stepped over.
    RootTimeDescriptor head = root->rootTimeDescriptor();
    TimeDescriptor times;
    // `head` is a copy and `times` is dropped, so the root keeps the values from the index. After
    // an error or for a compressed document, the body is left unread. Otherwise the start key is
    // cleared, because at offset 0 no field but the root is open yet.
    if (DocumentParser::ParseDocHeader(reader, &head, &times) || head.HasCompression()) return root;
    startKey = {};
  }
  const uint32_t levels = getNumLevels(startKey);
  // The subtraction is unsigned: a key of fewer than two levels wraps round to a huge count, which
  // the depth check turns away.
  const uint32_t ancestors = levels - 2;
  // The entry needs one item more than there are ancestors, since OpenAncestors starts at item 1:
  // two ancestors read items 1 and 2, so three must be there.
  if (ancestors > kMaxDocumentDepth ||
      (ancestors > 0 && entry.ancestorsinfo_size() <= static_cast<int>(ancestors))) {
    PrintLine("Failed to parse key levels %d @ %% iter. Keys %s %s", levels,
              PrintableKey(startKey).c_str(), PrintableKey(targetKey).c_str());
    return root;
  }
  std::vector<OpenDocument> open = {{root, {rowTs}}};
  OpenAncestors(entry, startKey, &open);
  FillDocuments(reader, open);
  return root;
}

// Decodes each slice into a document of its own, then has the reducer merge them into one.
int RowColDecoder::DecodePartialJsonDocFromBuffer(Arena* arena, const FamilyConstraint& constraint,
                                                  std::span<const PartialReadInfo> slices,
                                                  const TimeAndUniq* rowTs, bool insOrder,
                                                  Document** document) {
  std::vector<Document*> docs;
  StringRef bytes;
  for (const PartialReadInfo& slice : slices) {
    const size_t i = docs.size();
    // A slice with `skipRead` uses the bytes of the one before it: buffer A, a skip and buffer B
    // are decoded from A, A and B. The first slice has none before it, so it takes its own buffer
    // in any case.
    if (!slice.skipRead || i == 0) bytes = slice.buf;
    // Slices and projected fields are paired by position; a slice beyond the last field gets an
    // empty path.
    const StringRef field = i < constraint.fields.size() ? constraint.fields[i] : StringRef();
    docs.push_back(DecodeSlice(arena, slice, bytes, field));
    if (!traceRowIndex) continue;
    PrintLine(" iter: %zu %p %u %zu -  using prev: %d", i, static_cast<const void*>(bytes.data()),
              slice.readOffset, bytes.size(), slice.skipRead);
    PrintLine(" %zu: doc %p numChild = %u", i, static_cast<void*>(docs[i]), docs[i]->numChild());
  }

  RowColReducer reducer({.familyId = constraint.familyId,
                         .fields = constraint.fields,
                         .insOrder = insOrder,
                         .isFinalReduce = true,
                         .readAllCFs = true,
                         .isRowIdx = true});
  reducer.SetMergeDelete(true);
  *document = nullptr;
  // The callback does not run on an error or without slices, and then the caller is left with the
  // null stored above.
  if (int err = reducer.Reduce(arena, docs, nullptr, copyMergedDoc, document)) {
    PrintLine("Failed to reduce %zu docs, err %u", docs.size(), err);
    return err;
  }
  // Applied after the merge, which therefore works with the row times from the slices' index
  // headers. The document is null when nothing survives.
  if (*document && rowTs) (*document)->mutableRootTimeDescriptor().SetTimestamp(*rowTs);
  return 0;
}

}  // namespace vesk::fs
