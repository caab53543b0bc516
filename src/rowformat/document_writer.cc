// Sizing and writing a document.

#include "rowformat/decimal.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document.h"
#include "rowformat/element_format.h"
#include "rowformat/family_split.h"
#include "rowformat/row_index.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxHeaderSize = RootTimeDescriptor::kMaxSize + TimeDescriptor::kMaxSize;
// All that comes before a key or a value.
constexpr size_t kMaxElementHeadSize = 1 + KeyValueSizeDescriptor::kMaxSize +
                                       TimeDescriptor::kMaxSize + ArrayIndexDescriptor::kMaxSize;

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

  // A reader goes by the type byte to tell keys from indexes, so it follows what is inside.
  static FIELDTYPE StoredType(const DocKeyValue& element) {
    const Document* nested = element.nested();
    return nested ? nested->asDocValue_.type_ : element.type();
  }
  static uint32_t StoredLength(const DocKeyValue& element, FIELDTYPE type) {
    return type == FIELD_TYPE_BOOL ? element.value_->bits_ : element.valueSize_;
  }

  uint32_t HeaderSize() const;
  uint32_t BodySize(Document& document, const DocumentLevel& level);
  uint32_t ElementSize(DocKeyValue& element, const DocumentLevel& level);
  uint32_t GetValueSize(const DocKeyValue& element, const DocumentLevel& level);

  int WriteDocument();
  int WriteHeader();
  int WriteBody(Document& document, const DocumentLevel& level);
  int WriteIndexedField(const DocKeyValue& field, const DocumentLevel& level);
  int WriteElement(const DocKeyValue& element, const DocumentLevel& level);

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
  element.valueSize_ = GetValueSize(element, level);
  const uint32_t nameSize =
      element.isArrayElement_
          ? element.arrayIndex().GetRowColSerializedSize(rowTs_)
          : kFieldOrderDescriptor.GetSerializedSize(element.orderOfField_, 0) + element.keySize_;
  return sizeof(FIELDTYPE) +
         SizeDescriptorFor(element.type(), element.isArrayElement_)
             .GetSerializedSize(element.keySize_, element.valueSize_) +
         element.timeDescriptor_.GetRowColSerializedSize(level.parentTs, storeFullTs_) + nameSize +
         element.valueSize_;
}

inline uint32_t DocumentWriter::GetValueSize(const DocKeyValue& element,
                                             const DocumentLevel& level) {
  const FIELDTYPE type = element.type();
  const DocValue* value = element.value_;
  if (IsNumberType(type)) return WidthOfNumber(type);
  if (IsTimeType(type)) return MinimalWidth(value->bits_);
  switch (type) {
    case FIELD_TYPE_NULL:
      hasDeletes_ |= element.timeDescriptor_.IsDeleteMarker();
      return 0;
    case FIELD_TYPE_BOOL:
      return 0;
    case FIELD_TYPE_UTF8:
    case FIELD_TYPE_BINARY:
      return value->bytes_.len;
    case FIELD_TYPE_DECIMAL:
      return DecimalSizeDescriptor::GetSerializedSize(*value->decimal_);
    case FIELD_TYPE_DOCUMENT:
    case FIELD_TYPE_ARRAY:
      return BodySize(*value->doc_, level.Inside(element.timeDescriptor_));
    default:
      PrintInvalidType(type);
      return 0;
  }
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
  const FIELDTYPE type = StoredType(element);
  if (type == FIELD_TYPE_EOD || type > FIELD_TYPE_ARRAY) {
    PrintInvalidType(type);
    return EINVAL;
  }
  DocByteWriter& out = *out_;
  const DocValue& value = *element.value_;

  char* end = out.Reserve<kMaxElementHeadSize>();
  *end++ = static_cast<char>(type);
  end = SizeDescriptorFor(type, element.isArrayElement_)
            .Serialize(end, element.keySize_, StoredLength(element, type));
  end = element.timeDescriptor_.RowColSerialize(end, level.parentTs, storeFullTs_);
  if (!end) return EINVAL;
  if (element.isArrayElement_) {
    out.Commit(element.arrayIndex().RowColSerialize(end, rowTs_));
  } else {
    out.Commit(kFieldOrderDescriptor.Serialize(end, element.orderOfField_, 0));
    out.Write({element.key_, element.keySize_});
  }

  // The lengths are taken afresh, so that a value changed since sizing is noticed.
  const uint64_t valueOffset = out.curOffset();
  if (IsNumberType(type)) {
    out.WriteLow(value.bits_, WidthOfNumber(type));
  } else if (type == FIELD_TYPE_UTF8 || type == FIELD_TYPE_BINARY) {
    out.Write(value.bytes_.view());
  } else if (IsTimeType(type)) {
    out.WriteLow(value.bits_, MinimalWidth(value.bits_));
  } else if (type == FIELD_TYPE_DECIMAL) {
    DecimalSizeDescriptor::Serialize(*value.decimal_, &out);
  } else if (value.IsDocument()) {
    if (int err = WriteBody(*value.doc_, level.Inside(element.timeDescriptor_))) return err;
  }
  return out.curOffset() - valueOffset == element.valueSize_ ? 0 : EINVAL;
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
