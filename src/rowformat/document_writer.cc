// Sizing and writing a document.

#include <cstring>

#include "rowformat/decimal.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document.h"
#include "rowformat/element_format.h"
#include "rowformat/family_split.h"
#include "rowformat/row_index.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxHeaderSize = RootTimeDescriptor::kMaxSize + TimeDescriptor::kMaxSize;
// A longer key is written by itself.
constexpr size_t kMaxShortKeySize = 16;
// All of an element but a longer key, or a value of more than eight bytes.
constexpr size_t kMaxShortElementSize = 1 + KeyValueSizeDescriptor::kMaxSize +
                                        TimeDescriptor::kMaxSize + ArrayIndexDescriptor::kMaxSize +
                                        kMaxShortKeySize + sizeof(int64_t);

// Two moves that may overlap cost less than a call to memcpy.
template <size_t kMove>
char* CopyEnds(const char* from, size_t size, char* out) {
  std::memcpy(out, from, kMove);
  std::memcpy(out + size - kMove, from + size - kMove, kMove);
  return out + size;
}

[[gnu::always_inline]] inline char* CopyShortKey(const char* key, size_t size, char* out) {
  if (size >= 8) return CopyEnds<8>(key, size, out);
  if (size >= 4) return CopyEnds<4>(key, size, out);
  if (size >= 2) return CopyEnds<2>(key, size, out);
  return size == 1 ? CopyEnds<1>(key, size, out) : out;
}

// The types of value whose length the writer works out by itself.
constexpr uint64_t kSizedByWriting = [] {
  uint64_t types = 0;
  for (int type = FIELD_TYPE_EOD; type <= FIELD_TYPE_ARRAY; ++type) {
    const auto t = static_cast<FIELDTYPE>(type);
    if (IsNumberType(t) || IsBytesType(t) || IsTimeType(t) || t == FIELD_TYPE_BOOL) {
      types |= uint64_t{1} << type;
    }
  }
  return types;
}();

uint32_t MinimalWidth(uint64_t number) {
  return number <= UINT32_MAX ? WidthOf(number) : sizeof number;
}

// The ways to finish an element whose head ends at `end`, which is null if it could not be written.
[[gnu::always_inline]] inline int End(DocByteWriter& out, char* end) {
  if (!end) return EINVAL;
  out.Commit(end);
  return 0;
}

[[gnu::always_inline]] inline int EndWithNumber(DocByteWriter& out, char* end, uint64_t bits,
                                                uint32_t width) {
  if (!end) return EINVAL;
  out.Commit(StoreLow(end, bits, width));
  return 0;
}

[[gnu::always_inline]] inline int EndWithBytes(DocByteWriter& out, char* end, StringRef bytes) {
  if (int err = End(out, end)) return err;
  out.Write(bytes);
  return 0;
}

}  // namespace

// One serialization, in two passes. The first leaves the length of each value in its element, so
// that both are linear however deep the tree is.
class DocumentWriter {
 public:
  DocumentWriter(Document& root, bool storeFullTs, RowIndexInfo* rowIndex = nullptr,
                 std::span<const SerFamInfo> families = {})
      : root_(root),
        rowTs_(root.rootTimeDescriptor_.GetTimestamp()),
        storeFullTs_(storeFullTs),
        rowIndex_(rowIndex),
        families_(families) {}

  uint32_t Size();
  int Write(DocByteWriter* out);

 private:
  // A held document that carries its row time is passed on as it came.
  bool HoldsOwnHeader() const {
    return !root_.buf_.empty() && RootTimeDescriptor::HasValidTimeDescriptor(root_.buf_.front());
  }
  StringRef HeldBody() const { return root_.buf_.substr(root_.bufOffset_); }

  // Most levels are plain: they hold fields, all of which are written, without full times or a row
  // index. The steps for one element are compiled for such levels apart, and are inlined into the
  // loops, so that each kind of value gets its own code with its size descriptor folded in.
  bool IsPlain(const Document& document) const {
    return !document.isArray_ && !storeFullTs_ && !rowIndex_ && families_.empty();
  }
  // Whether a slot holds something to write.
  template <bool kPlain>
  bool IsWritten(const DocKeyValue* child) {
    return child && (kPlain || families_.empty() || !isFamilyRoot(families_, child, &familyHint_));
  }

  uint32_t HeaderSize() const;
  uint32_t BodySize(Document& document, const DocumentLevel& level);
  template <bool kPlain>
  uint32_t ElementsSize(Document& document, const DocumentLevel& level);
  template <bool kPlain>
  [[gnu::always_inline]] inline uint32_t ElementSize(DocKeyValue& element,
                                                     const DocumentLevel& level);
  template <bool kPlain>
  [[gnu::always_inline]] inline uint32_t SizeWithValue(DocKeyValue& element,
                                                       uint32_t numBitsForValue, uint32_t valueSize,
                                                       const DocumentLevel& level);
  uint32_t CompositeSize(const DocKeyValue& element, const DocumentLevel& level);

  // Whether Write has no size to keep to, and the top level may be sized by writing it.
  bool SizesWhileWriting() const {
    const bool cached = root_.useCachedSize_ && root_.cachedWithStoreFullTs_ == storeFullTs_;
    return !cached && root_.isFullyDecoded_ && !HoldsOwnHeader() && IsPlain(root_);
  }
  int WriteWhileSizing();
  int WriteTopLevel();
  // Sizes what lies below a field of the top level, unless SettleHeader has.
  int WriteTopComposite(DocKeyValue& element, const DocumentLevel& level);
  // Sizes what lies below the top level and notes its delete markers, and gives the header written
  // at the start its has-deletes bit if the tree has one.
  static void SettleHeader(void* writer);
  // Once the whole tree is looked at, while the header has not been printed.
  void MarkDeletesInHeader();
  int WriteDocument();
  int WriteHeader();
  int WriteBody(Document& document, const DocumentLevel& level);
  template <bool kPlain>
  int WriteElements(const Document& document, const DocumentLevel& level);
  // The top level, written while it is sized, notes delete markers and sizes what lies below.
  template <bool kPlain, bool kTop = false>
  [[gnu::always_inline]] inline int WriteElement(DocByteWriter& out, const DocKeyValue& element,
                                                 const DocumentLevel& level);
  // Returns where the value goes, with room for eight bytes; null for a time without a reference.
  template <bool kPlain>
  [[gnu::always_inline]] inline char* WriteHead(DocByteWriter& out, const DocKeyValue& element,
                                                FIELDTYPE type, uint32_t numBitsForValue,
                                                uint32_t length, const DocumentLevel& level);
  int WriteComposite(const DocKeyValue& element, const DocumentLevel& level);

  Document& root_;
  const TimeAndUniq rowTs_;
  const bool storeFullTs_;
  RowIndexInfo* const rowIndex_;
  const std::span<const SerFamInfo> families_;
  size_t familyHint_ = 0;
  bool hasDeletes_ = false;

  DocByteWriter* out_ = nullptr;
  uint64_t startOffset_ = 0;
  bool isArrayInDocPath_ = false;

  bool headerSettled_ = false;  // While the top level is written and sized.
};

uint32_t DocumentWriter::Size() {
  if (!root_.isFullyDecoded_) {
    return HoldsOwnHeader() ? root_.buf_.size() : HeaderSize() + HeldBody().size();
  }
  const bool whole = families_.empty();
  if (whole && root_.useCachedSize_ && root_.cachedWithStoreFullTs_ == storeFullTs_) {
    return root_.size_;
  }
  root_.size_ = HeaderSize() + BodySize(root_, {rowTs_});
  root_.useCachedSize_ = whole;
  root_.cachedWithStoreFullTs_ = storeFullTs_;
  root_.rootTimeDescriptor_.SetVersion(RootTimeDescriptor::JsonRowColVersion0);
  if (hasDeletes_) root_.rootTimeDescriptor_.SetHasDeletes(true);
  return root_.size_;
}

uint32_t DocumentWriter::HeaderSize() const {
  return root_.rootTimeDescriptor_.GetRowColSerializedSize() +
         root_.timeDescriptor_.GetRowColSerializedSize(rowTs_, storeFullTs_);
}

uint32_t DocumentWriter::BodySize(Document& document, const DocumentLevel& level) {
  if (level.depth > kMaxDocumentDepth) return 0;  // Writing it fails.
  document.sizedWithin_ = &root_;
  return sizeof FIELD_TYPE_EOD + (IsPlain(document) ? ElementsSize<true>(document, level)
                                                    : ElementsSize<false>(document, level));
}

template <bool kPlain>
uint32_t DocumentWriter::ElementsSize(Document& document, const DocumentLevel& level) {
  uint32_t size = 0;
  for (DocKeyValue* child : document.slots()) {
    if (!IsWritten<kPlain>(child)) continue;
    if (!kPlain && child->isArrayElement_ && child->arrayIndexDescriptor_) {
      child->arrayIndexDescriptor_->AssignPosition(document.numChild_);
    }
    size += ElementSize<kPlain>(*child, level);
  }
  return size;
}

template <bool kPlain>
inline uint32_t DocumentWriter::ElementSize(DocKeyValue& element, const DocumentLevel& level) {
  const FIELDTYPE type = element.type();
  const DocValue* value = element.value_;
  if (IsNumberType(type)) {
    return SizeWithValue<kPlain>(element, kImpliedLength, WidthOfNumber(type), level);
  }
  if (IsBytesType(type)) {
    return SizeWithValue<kPlain>(element, kStoredLength, value->bytes_.len, level);
  }
  if (IsTimeType(type)) {
    return SizeWithValue<kPlain>(element, kStoredLength, MinimalWidth(value->bits_), level);
  }
  if (type == FIELD_TYPE_BOOL) return SizeWithValue<kPlain>(element, kBooleanLength, 0, level);
  if (type == FIELD_TYPE_NULL) {
    hasDeletes_ |= element.timeDescriptor_.IsDeleteMarker();
    return SizeWithValue<kPlain>(element, kImpliedLength, 0, level);
  }
  return SizeWithValue<kPlain>(element, kStoredLength, CompositeSize(element, level), level);
}

template <bool kPlain>
inline uint32_t DocumentWriter::SizeWithValue(DocKeyValue& element, uint32_t numBitsForValue,
                                              uint32_t valueSize, const DocumentLevel& level) {
  element.valueSize_ = valueSize;
  const uint32_t size =
      sizeof(FIELDTYPE) + valueSize +
      element.timeDescriptor_.GetRowColSerializedSize(level.parentTs, !kPlain && storeFullTs_);
  if (!kPlain && element.isArrayElement_) {
    return size + kElementSizeDescriptor.GetSerializedSize(0, valueSize) +
           element.arrayIndex().GetRowColSerializedSize(rowTs_);
  }
  return size +
         KeyValueSizeDescriptor(numBitsForValue).GetSerializedSize(element.keySize_, valueSize) +
         kFieldOrderDescriptor.GetSerializedSize(element.orderOfField_, 0) + element.keySize_;
}

// The length of a decimal, a document or an array.
uint32_t DocumentWriter::CompositeSize(const DocKeyValue& element, const DocumentLevel& level) {
  if (Document* nested = element.nested()) {
    return BodySize(*nested, level.Inside(element.timeDescriptor_));
  }
  if (element.type() == FIELD_TYPE_DECIMAL) {
    return DecimalSizeDescriptor::GetSerializedSize(*element.value_->decimal_);
  }
  PrintInvalidType(element.type());
  return 0;
}

int DocumentWriter::Write(DocByteWriter* out) {
  if (rowIndex_ || !families_.empty()) root_.EnsureFullyDecoded();
  if (root_.decodeError_) return root_.decodeError_;

  out_ = out;
  startOffset_ = out->curOffset();
  if (SizesWhileWriting()) return WriteWhileSizing();

  // The printer's buffer is sized by this, which a change to a nested document may have outdated.
  const uint64_t endOffset = startOffset_ + Size();
  out->SetLimit(endOffset);
  const int err = WriteDocument();
  out->Flush();
  out->SetLimit(DocByteWriter::kNoLimit);
  if (err == 0 && out->curOffset() == endOffset) return 0;
  root_.DropCachedSize();
  return err ? err : EINVAL;
}

// With no size remembered, there is none that the printer's buffer was sized by, and the top
// level's scalars are sized by writing them; what lies below them is sized just before it is
// written. The header tells whether the tree holds delete markers, and is settled before it reaches
// the printer: if the buffer fills first, the fields not written yet are looked over then.
int DocumentWriter::WriteWhileSizing() {
  if (!root_.sorted_) root_.SortChildren();
  root_.sizedWithin_ = &root_;
  root_.rootTimeDescriptor_.SetVersion(RootTimeDescriptor::JsonRowColVersion0);
  int err = WriteHeader();
  if (err == 0) {
    out_->BeforeNextPrint(&SettleHeader, this);
    err = WriteTopLevel();
    if (!headerSettled_) MarkDeletesInHeader();
  }
  out_->Flush();
  if (err) {
    root_.DropCachedSize();
    return err;
  }
  root_.size_ = static_cast<uint32_t>(out_->curOffset() - startOffset_);
  root_.useCachedSize_ = true;
  root_.cachedWithStoreFullTs_ = storeFullTs_;
  return 0;
}

int DocumentWriter::WriteTopLevel() {
  DocByteWriter& out = *out_;
  const DocumentLevel level{rowTs_};
  for (DocKeyValue* child : root_.slots()) {
    if (!child) continue;
    if (child->isArrayElement_) return EINVAL;
    if (int err = WriteElement<true, true>(out, *child, level)) return err;
  }
  out.WriteLow(FIELD_TYPE_EOD, 1);
  return 0;
}

int DocumentWriter::WriteTopComposite(DocKeyValue& element, const DocumentLevel& level) {
  if (!headerSettled_) element.valueSize_ = CompositeSize(element, level);
  return WriteComposite(element, level);
}

// Sizing again what was written or is being written gives the lengths that it was written with.
void DocumentWriter::SettleHeader(void* writer) {
  DocumentWriter& self = *static_cast<DocumentWriter*>(writer);
  const DocumentLevel level{self.rowTs_};
  for (DocKeyValue* child : self.root_.slots()) {
    if (!child) continue;
    const FIELDTYPE type = child->type();
    if (type < 64 && (kSizedByWriting >> type & 1)) continue;
    if (type == FIELD_TYPE_NULL) {
      self.hasDeletes_ |= child->timeDescriptor_.IsDeleteMarker();
    } else {
      child->valueSize_ = self.CompositeSize(*child, level);
    }
  }
  self.MarkDeletesInHeader();
}

void DocumentWriter::MarkDeletesInHeader() {
  out_->BeforeNextPrint(nullptr, nullptr);
  headerSettled_ = true;
  RootTimeDescriptor& head = root_.rootTimeDescriptor_;
  if (hasDeletes_ && !head.HasDeletes()) {
    head.SetHasDeletes(true);
    *out_->Unprinted(startOffset_) |= RootTimeDescriptor::HasDeletesMask;
  }
}

int DocumentWriter::WriteDocument() {
  if (HoldsOwnHeader()) {
    out_->Write(root_.buf_);
    return 0;
  }
  if (int err = WriteHeader()) return err;
  if (root_.isFullyDecoded_) return WriteBody(root_, {rowTs_});
  out_->Write(HeldBody());
  return 0;
}

int DocumentWriter::WriteHeader() {
  RootTimeDescriptor head = root_.rootTimeDescriptor_;
  if (root_.isFullyDecoded_) head.SetHasCompression(false);
  char* end = head.RowColSerialize(out_->Reserve<kMaxHeaderSize>());
  if (end) end = root_.timeDescriptor_.RowColSerialize(end, rowTs_, storeFullTs_);
  if (!end) return EINVAL;
  out_->Commit(end);
  if (rowIndex_) rowIndex_->SaveHeader(head, root_.timeDescriptor_);
  return 0;
}

int DocumentWriter::WriteBody(Document& document, const DocumentLevel& level) {
  if (level.depth > kMaxDocumentDepth) return EINVAL;
  if (document.decodeError_) return document.decodeError_;
  if (!document.sorted_) document.SortChildren();
  // Merging and linking share documents between roots, whose times give them other lengths.
  if (document.sizedWithin_ != &root_) BodySize(document, level);

  const bool enclosedByArray = isArrayInDocPath_;
  isArrayInDocPath_ |= document.isArray_;
  const int err = IsPlain(document) ? WriteElements<true>(document, level)
                                    : WriteElements<false>(document, level);
  isArrayInDocPath_ = enclosedByArray;
  if (err == 0) out_->WriteLow(FIELD_TYPE_EOD, 1);
  return err;
}

template <bool kPlain>
int DocumentWriter::WriteElements(const Document& document, const DocumentLevel& level) {
  DocByteWriter& out = *out_;  // The member would be loaded again after each byte stored.
  const bool isArray = !kPlain && document.isArray_;
  const bool indexed = !kPlain && rowIndex_ && !isArray;
  for (const DocKeyValue* child : document.slots()) {
    if (!IsWritten<kPlain>(child)) continue;
    if (child->isArrayElement_ != isArray) return EINVAL;
    if (indexed) rowIndex_->PushAndSave(child, out.curOffset() - startOffset_, isArrayInDocPath_);
    const int err = WriteElement<kPlain>(out, *child, level);
    if (indexed) rowIndex_->Pop();
    if (err) return err;
  }
  return 0;
}

template <bool kPlain, bool kTop>
inline int DocumentWriter::WriteElement(DocByteWriter& out, const DocKeyValue& element,
                                        const DocumentLevel& level) {
  const FIELDTYPE type = element.type();
  const DocValue* value = element.value_;
  if (IsNumberType(type)) {
    const uint32_t width = WidthOfNumber(type);
    char* end = WriteHead<kPlain>(out, element, type, kImpliedLength, width, level);
    return EndWithNumber(out, end, value->bits_, width);
  }
  if (IsBytesType(type)) {
    char* end = WriteHead<kPlain>(out, element, type, kStoredLength, value->bytes_.len, level);
    return EndWithBytes(out, end, value->bytes_.view());
  }
  if (IsTimeType(type)) {
    const uint32_t width = MinimalWidth(value->bits_);
    char* end = WriteHead<kPlain>(out, element, type, kStoredLength, width, level);
    return EndWithNumber(out, end, value->bits_, width);
  }
  if (type == FIELD_TYPE_BOOL) {
    return End(out, WriteHead<kPlain>(out, element, type, kBooleanLength, value->bits_, level));
  }
  if (type == FIELD_TYPE_NULL) {
    if (kTop) hasDeletes_ |= element.timeDescriptor_.IsDeleteMarker();
    return End(out, WriteHead<kPlain>(out, element, type, kImpliedLength, 0, level));
  }
  if (kTop) return WriteTopComposite(const_cast<DocKeyValue&>(element), level);
  return WriteComposite(element, level);
}

template <bool kPlain>
inline char* DocumentWriter::WriteHead(DocByteWriter& out, const DocKeyValue& element,
                                       FIELDTYPE type, uint32_t numBitsForValue, uint32_t length,
                                       const DocumentLevel& level) {
  const bool isArrayElement = !kPlain && element.isArrayElement_;
  char* end = out.Reserve<kMaxShortElementSize>();
  const uint32_t keySize = element.keySize_;
  *end++ = static_cast<char>(type);
  end = isArrayElement ? kElementSizeDescriptor.Serialize(end, 0, length)
                       : KeyValueSizeDescriptor(numBitsForValue).Serialize(end, keySize, length);
  end = element.timeDescriptor_.RowColSerialize(end, level.parentTs, !kPlain && storeFullTs_);
  if (!end) return nullptr;
  if (isArrayElement) return element.arrayIndex().RowColSerialize(end, rowTs_);

  end = kFieldOrderDescriptor.Serialize(end, element.orderOfField_, 0);
  if (keySize <= kMaxShortKeySize) [[likely]]
    return CopyShortKey(element.key_, keySize, end);
  out.Commit(end);
  out.Write(element.key());
  return out.Reserve<sizeof(int64_t)>();
}

// A decimal, a document or an array, whose length is the one that sizing found.
int DocumentWriter::WriteComposite(const DocKeyValue& element, const DocumentLevel& level) {
  // A reader goes by the type byte to tell keys from indexes, so it follows what is inside.
  Document* nested = element.nested();
  const FIELDTYPE type = nested ? nested->asDocValue_.type_ : element.type();
  if (!nested && type != FIELD_TYPE_DECIMAL) {
    PrintInvalidType(type);
    return EINVAL;
  }
  char* end = WriteHead<false>(*out_, element, type, kStoredLength, element.valueSize_, level);
  if (int err = End(*out_, end)) return err;

  const uint64_t valueOffset = out_->curOffset();
  if (!nested) {
    DecimalSizeDescriptor::Serialize(*element.value_->decimal_, out_);
  } else if (int err = WriteBody(*nested, level.Inside(element.timeDescriptor_))) {
    return err;
  }
  return out_->curOffset() - valueOffset == element.valueSize_ ? 0 : EINVAL;
}

uint32_t Document::GetRowColSerializedSize(bool storeFullTs) {
  return DocumentWriter(*this, storeFullTs).Size();
}

int Document::RowColSerialize(DocByteWriter* writer, bool storeFullTs, RowIndexInfo* rowIndex) {
  return DocumentWriter(*this, storeFullTs, rowIndex).Write(writer);
}

int Document::RowColSerializeWithMultiCF(DocByteWriter* writer,
                                         std::span<const SerFamInfo> families) {
  return DocumentWriter(*this, /*storeFullTs=*/false, nullptr, families).Write(writer);
}

}  // namespace vesk::fs
