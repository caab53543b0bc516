#pragma once

#include <cstdint>
#include <ranges>
#include <span>

#include "rowformat/byte_streams.h"
#include "rowformat/doc_key_value.h"
#include "rowformat/field_path.h"
#include "rowformat/json_record_base.h"

namespace vesk::fs {

class RowIndexHeader;
class RowIndexInfo;
struct SerFamInfo;

// How many levels of documents and arrays may lie below a root that is read or written. Parsing,
// merging and copying recurse, on stacks that are not ours.
inline constexpr uint32_t kMaxDocumentDepth = 256;

// Hooks around the value of each element that is parsed. A nonzero result ends the parse with it.
struct JsonParserCallbacks {
  void* ctx = nullptr;
  // The element has its key or index and its value's type; it began at the reader's `offset`.
  int (*StartNode)(void* ctx, DocKeyValue* element, uint32_t offset) = nullptr;
  int (*EndNode)(void* ctx) = nullptr;
};

// A JSON document or array: slots that hold its fields or elements. See JsonRecordBase for who owns
// what, and element_format.h for the serialized form.
//
// Changes stamp kRowTimeMarker, never a clock. A root remembers its serialized size until it is
// changed; a nested document knows no root, so whoever changes one directly calls DropCachedSize
// on the root.
class Document final : public JsonRecordBase {
 public:
  Document(Arena* arena, bool isRoot, bool isArray)
      : arena_(arena), isRoot_(isRoot), isArray_(isArray) {
    isArray ? asDocValue_.SetArray(this) : asDocValue_.SetDocument(this);
  }
  Document(const Document&) = delete;
  static Document* Alloc(Arena* arena, bool isRoot, bool isArray);

  Arena* arena() const { return arena_; }
  bool isRoot() const { return isRoot_; }
  bool isArray() const { return isArray_; }
  Document* document() override { return this; }
  DocValue* asDocValue() { return &asDocValue_; }

  // Whatever the owner attaches.
  void* jsonCtx() const { return jsonCtx_; }
  void SetJsonCtx(void* context) { jsonCtx_ = context; }

  const TimeDescriptor& timeDescriptor() const { return timeDescriptor_; }
  TimeDescriptor& mutableTimeDescriptor() {
    DropCachedSize();
    return timeDescriptor_;
  }
  const RootTimeDescriptor& rootTimeDescriptor() const { return rootTimeDescriptor_; }
  RootTimeDescriptor& mutableRootTimeDescriptor() {
    DropCachedSize();
    return rootTimeDescriptor_;
  }

  // A merge picked array elements out by position.
  bool createdWithJsonProjectionWithArray() const { return createdWithJsonProjectionWithArray_; }
  bool isParsedFromRowIndexHeader() const { return isParsedFromRowIndexHeader_; }

  // ---- Slots ------------------------------------------------------------------------------------

  // In insertion order until they are sorted; a vacated one is null. Asking for them, as every
  // operation on fields does, decodes a held body; only EnsureFullyDecoded tells if that fails.
  std::span<DocKeyValue* const> slots() const {
    if (!isFullyDecoded_) [[unlikely]]
      const_cast<Document*>(this)->EnsureFullyDecoded();
    return {child_, numChild_};
  }
  // The slots that are not vacated.
  auto children() const { return slots() | std::views::filter(std::identity()); }
  uint32_t numChild() const { return slots().size(); }
  DocKeyValue* GetKeyValueAtIndex(uint32_t slot) const { return slots()[slot]; }

  // With `setOrder`, the slot's number becomes the child's order.
  void AppendElement(DocKeyValue* child, bool setOrder) {
    if (numChild_ == numAllocChild_) [[unlikely]]
      GrowSlots();
    if (setOrder) child->SetOrderOfField(numChild_);
    child_[numChild_++] = child;
    sorted_ = false;
    DropCachedSize();
  }
  // Returns what the slot held.
  DocKeyValue* VacateSlot(uint32_t slot);

  // By key; arrays keep their order.
  bool sorted() const { return sorted_; }
  void SortChildren();
  void SortRecursive();
  // For a caller that appended in key order.
  void MarkSorted() { sorted_ = true; }

  // The slot, or -1. An array with associative indexes is searched by position.
  int32_t FindElement(StringRef key) const;
  int32_t FindElement(uint32_t arrayIndex) const;
  int32_t FindElementInArray(uint32_t index) const;
  int32_t FindElementInArray(const ArrayIndexDescriptor& index) const;

  // The child with the key or index of `other`. It is a bad path to seek a field in an array, or an
  // element in a document.
  DocKeyValue* GetKeyValueAt(const DocKeyValue* other, bool* badPath) const;
  DocKeyValue* GetKeyValueAtOrderIndex(uint32_t order) const;

  // ---- Paths. The forms with a parser go on from where it stands. -------------------------------

  const DocKeyValue* GetKeyValueAtPath(StringRef path) const;
  const DocKeyValue* GetKeyValueAtPath(JsonFieldNameParser* parser) const;
  DocKeyValue* GetMutableKeyValueAtPath(StringRef path);
  DocKeyValue* GetMutableKeyValueAtPath(JsonFieldNameParser* parser);
  // Here a final "[]" is the whole array; anywhere else it is index 0.
  const DocValue* GetValueAtPath(StringRef path) const;
  const DocValue* GetValueAtPath(JsonFieldNameParser* parser) const;

  const JsonValue* getValue(StringRef field) const override { return GetValueAtPath(field); }
  const BinaryValue* getBytes(StringRef field) const override;
  const StringValue* getString(StringRef field) const override;
  int getLong(StringRef field, int64_t& value) const override;
  int getBoolean(StringRef field, bool& value) const override;
  [[nodiscard]] int getInt8(StringRef field, int8_t& value) const;
  int getArraySize(StringRef field, int& size) const override;
  Document* getArrayDoc(StringRef field) const;
  JsonValue** getArrayAndSize(StringRef, int&) const override { return nullptr; }

  using JsonRecordBase::set;
  void set(StringRef field, ByteSpan binary) override;
  void set(StringRef field, int64_t value) override;
  void set(StringRef field, int8_t value);
  void set(StringRef field, bool value) override;
  void set(StringRef field, StringRef text) override;
  void set(StringRef field, JsonRecordBase* document) override;
  void setArray(StringRef field, std::span<JsonValue* const> values) override;

  // The following return 0, or EINVAL for a malformed path.

  // Sets the value at a path. A value on the way that is not the document or array which the path
  // needs is replaced by one.
  int createOrInsertElement(JsonFieldNameParser* parser, DocValue* value);
  // Appends along a path without looking for what is there.
  int AddElement(JsonFieldNameParser* parser, DocValue* value);
  // Leaves a delete marker, which deletes the stored field too.
  int setDelete(StringRef field);
  int setDelete(JsonFieldNameParser* parser, DocValue* value);
  // Vacates the field's slot.
  int deleteField(StringRef field) override;
  int DeleteElement(JsonFieldNameParser* parser);

  // ---- Whole trees ------------------------------------------------------------------------------

  // Child by child, so both must be in the same order. Times are not compared.
  bool Equals(const Document* other) const;
  // A deep copy that refers to nothing outside the arena, but for jsonCtx.
  Document* CopyToArena(Arena* arena) const;

  // 0, or EINVAL when an array in the tree has an element without an associative index.
  int ValidateNoAbsIndex() const;
  // 0, or 1 when two fields of a document in the tree have the same order.
  static int ValidateOrderOfField(const Document* document);

  // Appends a text for diagnostics at `*offset`, and stops short of `len`.
  void ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const;
  void print(bool detail) const override;
  void printChildOrder() const;

  // ---- Writing ----------------------------------------------------------------------------------

  // Without `storeFullTs`, every time is written as the row's.
  uint32_t GetRowColSerializedSize(bool storeFullTs);
  void DropCachedSize() { useCachedSize_ = false; }

  // Sorts the fields, and writes no more than the size above; building a row index decodes a held
  // body first, which can change that size. Returns 0, the error of a failed decode, or EINVAL for
  // a value that is not set, a time without a reference, too deep a tree, or a stale size.
  [[nodiscard]] int RowColSerialize(DocByteWriter* writer, bool storeFullTs,
                                    RowIndexInfo* rowIndex = nullptr);
  // Leaves out the fields that are roots of the given families.
  [[nodiscard]] int RowColSerializeWithMultiCF(DocByteWriter* writer,
                                               std::span<const SerFamInfo> families);

  // ---- Reading. Safe on any bytes. --------------------------------------------------------------

  // Fills an empty root, which then refers to the reader's bytes. Without `fullDecode` it reads the
  // header and holds the body for later. Fields out of key order are sorted, or with
  // `inOrderOnly` refused. Returns 0, EINVAL, kErrPartialRead, or the error of the decompressor or
  // a hook; what was read until then stays.
  [[nodiscard]] int ParseFromRowCol(DocByteReader* reader, const JsonParserCallbacks* callbacks,
                                    bool fullDecode, bool inOrderOnly = false);
  bool isFullyDecoded() const { return isFullyDecoded_; }
  // Once a decode has failed, this keeps returning its error.
  int EnsureFullyDecoded();

  [[nodiscard]] static int ParseRowIndexHeaderFromRowCol(DocByteReader* reader,
                                                         RowIndexHeader* rowIdxHeader);
  void ParseFromRowIndexHeader(const RowIndexHeader& header);
  // A root with the times and the has-deletes bit of `source`, and no fields.
  static Document* ParseDocumentHeader(Arena* arena, const Document* source);

  // ---- Compression of serialized documents ------------------------------------------------------

  // A copy in the arena with a compressed body; or the input itself, when `compressionType` is
  // CompressionType::OFF or the input is tiny, huge, unreadable or compressed already.
  static StringRef CompressSerializedDoc(StringRef input, uint32_t compressionType, Arena* arena);
  // `output` needs the plain size and, for a compressed document, up to a chunk more.
  [[nodiscard]] static int DecompressSerializedDoc(StringRef input, MutableByteSpan output,
                                                   uint32_t* usedSize);
  [[nodiscard]] static int ComputeSizePostUncompression(StringRef input, bool* isCompressed,
                                                        uint32_t* size);

 private:
  friend class DocumentMerger;
  friend class DocumentParser;
  friend class DocumentWriter;
  friend class RowColDecoder;

  Document& operator=(const Document&) = default;

  void GrowSlots();
  DocKeyValue* ChildAt(int32_t slot) const { return slot < 0 ? nullptr : child_[slot]; }
  int32_t FindSegment(StringRef name) const;
  // Returns the document in which the path's last segment is to be sought, or null.
  const Document* WalkPath(JsonFieldNameParser* parser, bool knowsEntireArray,
                           PathSegment* last) const;
  const DocValue* GetValueOfType(StringRef field, FIELDTYPE type) const;

  template <typename T>
  void SetScalar(StringRef field, void (DocValue::*setter)(T), T value);
  DocKeyValue* AppendSegment(const PathSegment& segment, DocValue* value);
  // An empty document or array, whichever the segment names.
  DocValue* NewContainer(const PathSegment& segment) const;

  Arena* arena_;
  DocValue asDocValue_;
  void* jsonCtx_ = nullptr;

  DocKeyValue** child_ = nullptr;
  uint32_t numAllocChild_ = 0;
  uint32_t numChild_ = 0;

  // Until it is fully decoded: the whole serialized document, and where its body starts.
  StringRef buf_;
  uint32_t bufOffset_ = 0;
  int decodeError_ = 0;

  RootTimeDescriptor rootTimeDescriptor_;
  TimeDescriptor timeDescriptor_;

  const Document* sizedWithin_ = nullptr;  // The root for which its elements were last sized.
  uint32_t size_ = 0;
  bool useCachedSize_ = false;
  bool cachedWithStoreFullTs_ = false;

  bool isRoot_;
  bool isArray_;
  bool sorted_ = false;
  bool isFullyDecoded_ = true;
  bool createdWithJsonProjectionWithArray_ = false;
  bool isParsedFromRowIndexHeader_ = false;
};

}  // namespace vesk::fs
