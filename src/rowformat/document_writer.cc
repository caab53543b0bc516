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

uint32_t MinimalWidth(uint64_t number) {
  return number <= UINT32_MAX ? WidthOf(number) : sizeof number;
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

  // Whether a slot holds something to write.
  bool IsWritten(const DocKeyValue* child) {
    return child && (families_.empty() || !isFamilyRoot(families_, child, &familyHint_));
  }

  uint32_t HeaderSize() const;
  uint32_t BodySize(Document& document, const DocumentLevel& level);
  // The steps for one element are inlined into the loops, so that each kind of value gets its own
  // code with its size descriptor folded in.
  [[gnu::always_inline]] inline uint32_t ElementSize(DocKeyValue& element,
                                                     const DocumentLevel& level);
  [[gnu::always_inline]] inline uint32_t SizeWithValue(DocKeyValue& element,
                                                       uint32_t numBitsForValue, uint32_t valueSize,
                                                       const DocumentLevel& level);

  int WriteDocument();
  int WriteHeader();
  int WriteBody(Document& document, const DocumentLevel& level);
  int WriteIndexedField(const DocKeyValue& field, const DocumentLevel& level);
  [[gnu::always_inline]] inline int WriteElement(const DocKeyValue& element,
                                                 const DocumentLevel& level);
  // Returns where the value goes, with room for eight bytes; null for a time without a reference.
  [[gnu::always_inline]] inline char* WriteHead(const DocKeyValue& element, FIELDTYPE type,
                                                uint32_t numBitsForValue, uint32_t length,
                                                const DocumentLevel& level);
  [[gnu::always_inline]] inline int WriteShort(char* out, uint64_t bits, uint32_t width);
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
  uint32_t size = sizeof FIELD_TYPE_EOD;
  for (DocKeyValue* child : document.slots()) {
    if (!IsWritten(child)) continue;
    if (child->isArrayElement_ && child->arrayIndexDescriptor_) {
      child->arrayIndexDescriptor_->AssignPosition(document.numChild_);
    }
    size += ElementSize(*child, level);
  }
  return size;
}

inline uint32_t DocumentWriter::ElementSize(DocKeyValue& element, const DocumentLevel& level) {
  const FIELDTYPE type = element.type();
  const DocValue* value = element.value_;
  if (IsNumberType(type)) return SizeWithValue(element, kImpliedLength, WidthOfNumber(type), level);
  if (type == FIELD_TYPE_BOOL) return SizeWithValue(element, kBooleanLength, 0, level);
  if (type == FIELD_TYPE_NULL) {
    hasDeletes_ |= element.timeDescriptor_.IsDeleteMarker();
    return SizeWithValue(element, kImpliedLength, 0, level);
  }
  uint32_t valueSize = 0;
  if (type == FIELD_TYPE_UTF8 || type == FIELD_TYPE_BINARY) {
    valueSize = value->bytes_.len;
  } else if (IsTimeType(type)) {
    valueSize = MinimalWidth(value->bits_);
  } else if (type == FIELD_TYPE_DECIMAL) {
    valueSize = DecimalSizeDescriptor::GetSerializedSize(*value->decimal_);
  } else if (Document* nested = element.nested()) {
    valueSize = BodySize(*nested, level.Inside(element.timeDescriptor_));
  } else {
    PrintInvalidType(type);
  }
  return SizeWithValue(element, kStoredLength, valueSize, level);
}

inline uint32_t DocumentWriter::SizeWithValue(DocKeyValue& element, uint32_t numBitsForValue,
                                              uint32_t valueSize, const DocumentLevel& level) {
  element.valueSize_ = valueSize;
  const uint32_t size =
      sizeof(FIELDTYPE) + valueSize +
      element.timeDescriptor_.GetRowColSerializedSize(level.parentTs, storeFullTs_);
  if (element.isArrayElement_) {
    return size + kElementSizeDescriptor.GetSerializedSize(0, valueSize) +
           element.arrayIndex().GetRowColSerializedSize(rowTs_);
  }
  return size +
         KeyValueSizeDescriptor(numBitsForValue).GetSerializedSize(element.keySize_, valueSize) +
         kFieldOrderDescriptor.GetSerializedSize(element.orderOfField_, 0) + element.keySize_;
}

int DocumentWriter::Write(DocByteWriter* out) {
  if (rowIndex_ || !families_.empty()) root_.EnsureFullyDecoded();
  if (root_.decodeError_) return root_.decodeError_;

  // The printer's buffer is sized by this, which a change to a nested document may have outdated.
  out_ = out;
  startOffset_ = out->curOffset();
  const uint64_t endOffset = startOffset_ + Size();
  out->SetLimit(endOffset);
  const int err = WriteDocument();
  out->Flush();
  out->SetLimit(DocByteWriter::kNoLimit);
  if (err == 0 && out->curOffset() == endOffset) return 0;
  root_.DropCachedSize();
  return err ? err : EINVAL;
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
  end = root_.timeDescriptor_.RowColSerialize(end, rowTs_, storeFullTs_);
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
  const bool indexed = rowIndex_ && !document.isArray_;
  for (const DocKeyValue* child : document.slots()) {
    if (!IsWritten(child)) continue;
    if (child->isArrayElement_ != document.isArray_) return EINVAL;
    if (int err = indexed ? WriteIndexedField(*child, level) : WriteElement(*child, level)) {
      return err;
    }
  }
  isArrayInDocPath_ = enclosedByArray;
  out_->WriteLow(FIELD_TYPE_EOD, 1);
  return 0;
}

int DocumentWriter::WriteIndexedField(const DocKeyValue& field, const DocumentLevel& level) {
  rowIndex_->PushAndSave(&field, out_->curOffset() - startOffset_, isArrayInDocPath_);
  const int err = WriteElement(field, level);
  rowIndex_->Pop();
  return err;
}

inline int DocumentWriter::WriteElement(const DocKeyValue& element, const DocumentLevel& level) {
  const FIELDTYPE type = element.type();
  const DocValue* value = element.value_;
  if (IsNumberType(type)) {
    const uint32_t width = WidthOfNumber(type);
    return WriteShort(WriteHead(element, type, kImpliedLength, width, level), value->bits_, width);
  }
  if (type == FIELD_TYPE_UTF8 || type == FIELD_TYPE_BINARY) {
    char* end = WriteHead(element, type, kStoredLength, value->bytes_.len, level);
    if (!end) return EINVAL;
    out_->Commit(end);
    out_->Write(value->bytes_.view());
    return 0;
  }
  if (IsTimeType(type)) {
    const uint32_t width = MinimalWidth(value->bits_);
    return WriteShort(WriteHead(element, type, kStoredLength, width, level), value->bits_, width);
  }
  if (type == FIELD_TYPE_BOOL) {
    return WriteShort(WriteHead(element, type, kBooleanLength, value->bits_, level), 0, 0);
  }
  if (type == FIELD_TYPE_NULL) {
    return WriteShort(WriteHead(element, type, kImpliedLength, 0, level), 0, 0);
  }
  return WriteComposite(element, level);
}

inline char* DocumentWriter::WriteHead(const DocKeyValue& element, FIELDTYPE type,
                                       uint32_t numBitsForValue, uint32_t length,
                                       const DocumentLevel& level) {
  const bool isArrayElement = element.isArrayElement_;
  const uint32_t keySize = element.keySize_;
  char* end = out_->Reserve<kMaxShortElementSize>();
  *end++ = static_cast<char>(type);
  end = isArrayElement ? kElementSizeDescriptor.Serialize(end, 0, length)
                       : KeyValueSizeDescriptor(numBitsForValue).Serialize(end, keySize, length);
  end = element.timeDescriptor_.RowColSerialize(end, level.parentTs, storeFullTs_);
  if (!end) return nullptr;
  if (isArrayElement) return element.arrayIndex().RowColSerialize(end, rowTs_);

  end = kFieldOrderDescriptor.Serialize(end, element.orderOfField_, 0);
  if (keySize <= kMaxShortKeySize) return CopyShortKey(element.key_, keySize, end);
  out_->Commit(end);
  out_->Write(element.key());
  return out_->Reserve<sizeof(int64_t)>();
}

inline int DocumentWriter::WriteShort(char* out, uint64_t bits, uint32_t width) {
  if (!out) return EINVAL;
  out_->Commit(StoreLow(out, bits, width));
  return 0;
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
  char* end = WriteHead(element, type, kStoredLength, element.valueSize_, level);
  if (!end) return EINVAL;
  out_->Commit(end);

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
