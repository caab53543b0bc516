/*
 * Reads stored bytes into a tree of Document, DocKeyValue and DocValue objects allocated in an
 * arena. Document::ParseFromRowCol reads the header and then either the body at once or keeps the
 * bytes, which EnsureFullyDecoded reads on demand. The body goes through ParseRootBody to
 * ParseElements, which calls ParseElement for each element and is called again by ParseValue for
 * nested ones. All of them move the same reader forward, so the order of the reads is the stored
 * layout, and an error ends the parse at every level.
 */
#include "rowformat/document_parser.h"

#include <algorithm>

#include "rowformat/arena_objects.h"
#include "rowformat/chunk_compression.h"
#include "rowformat/decimal.h"
#include "rowformat/diagnostics.h"

namespace vesk::fs {
namespace {

// Made together, since every element has a value.
struct ElementWithValue {
  // The element points to the value beside it, so the pair must stay where it was made and not be
  // copied or moved.
  ElementWithValue(Arena* arena, bool isArrayElement) : element(arena, isArrayElement) {
    element.SetValue(&value);
  }

  DocKeyValue element;
  DocValue value;
};

// The fields of a stored document come from outside: a reader looks a key up by binary search and
// a merge walks the fields in step, so fields out of order are sorted, and a key twice is refused.
class FieldOrder {
 public:
  // 0, or EINVAL for the key of the field before.
  [[gnu::always_inline]] int Next(const DocKeyValue& field) {
    // Compares with the field just before only. For a, c, b it notes the disorder at b; for a, b,
    // a the repeated key is left for Finish to find.
    const StringRef key = field.key();
    const int order = hasPrevious_ ? previous_.compare(key) : -1;
    if (order >= 0) [[unlikely]] {
      if (order == 0) return Repeated(key);
      inOrder_ = false;
    }
    previous_ = key;
    hasPrevious_ = true;
    return 0;
  }

  // At the end of the document. 0, or EINVAL for a key that came twice, apart, or for fields out
  // of order when `inOrderOnly`.
  int Finish(Document& document, bool inOrderOnly) const {
    // Keys that rose at every step cannot repeat, so neither a sort nor a search is needed.
    if (inOrder_) {
      document.MarkSorted();
      return 0;
    }
    if (inOrderOnly) {
      PrintLine("Fields of a document are out of key order");
      return EINVAL;
    }
    // Sorting puts equal keys side by side, which is what adjacent_find relies on.
    document.SortChildren();
    auto fields = document.children();
    const auto repeated = std::ranges::adjacent_find(
        fields, [](const DocKeyValue* a, const DocKeyValue* b) { return a->key() == b->key(); });
    return repeated == fields.end() ? 0 : Repeated((*repeated)->key());
  }

 private:
  static int Repeated(StringRef key) {
    // The key is a view without a terminating zero, so its length is printed with it.
    PrintLine("Field '%.*s' is stored twice in one document", static_cast<int>(key.size()),
              key.data());
    return EINVAL;
  }

  StringRef previous_;
  bool hasPrevious_ = false;
  bool inOrder_ = true;
};

}  // namespace

int DocumentParser::ParseDocHeader(DocByteReader* reader, RootTimeDescriptor* root,
                                   TimeDescriptor* times) {
  // The root comes first, both in the bytes and because the document's times are read against its
  // timestamp.
  root->ParseFromRowCol(reader);
  return times->ParseFromRowCol(reader, root->GetTimestamp());
}

int DocumentParser::ParseRootBody(Document& root) {
  RootTimeDescriptor& head = root.rootTimeDescriptor_;
  StringRef expanded;
  if (head.HasCompression()) {
    // The expanded bytes go into the root's arena because the fields keep pointers into them,
    // which must stay valid as long as the document.
    if (int err = RowColCompressor::DecompressToArena(reader_, root.arena_, &expanded)) {
      PrintLine("decompression of doc failed %d", err);
      return err;
    }
  }
  DocByteReader expandedReader(expanded);
  DocumentParser body(head.HasCompression() ? &expandedReader : reader_, parserCbs_,
                      /*isSlice=*/false, inOrderOnly_);
  if (int err = body.ParseDocBody(root, {head.GetTimestamp()}, head.GetTimestamp())) return err;
  // Whether there are deletes is known only once the whole body is read, so the flag is set here,
  // and only on success.
  head.SetHasDeletes(body.hasDeletes_);
  return 0;
}

int DocumentParser::ParseDocBody(Document& document, const DocumentLevel& level,
                                 const TimeAndUniq& rowTs) {
  // Array index descriptors at any depth are read against the row's time, while the times of
  // elements are read against their parent's.
  rowTs_ = rowTs;
  return ParseElements(document, level);
}

int DocumentParser::ParseElements(Document& document, const DocumentLevel& level) {
  // ParseValue comes back here for nested documents and arrays, so this bounds the recursion on
  // deeply nested input.
  if (level.depth > kMaxDocumentDepth) return EINVAL;
  FieldOrder order;
  while (!reader_->empty()) {
    // The byte is only looked at, as ParseElement reads it again as the start of the element.
    const uint8_t typeByte = reader_->rest().front();
    if (typeByte == FIELD_TYPE_EOD) {
      reader_->Skip(1);
      return order.Finish(document, inOrderOnly_);
    }
    DocKeyValue& element =
        NewInArena<ElementWithValue>(document.arena_, document.arena_, document.isArray_)->element;
    int err = ParseElement(element, level);
    // In a slice, an element cut off in the middle is left out, but a nested document is kept with
    // the part that was read.
    if (!err || !isSlice_ || element.nested()) document.AppendElement(&element, /*setOrder=*/false);
    if (!err && !document.isArray_) err = order.Next(element);
    if (err) {
      if (!isSlice_) PrintLine("Failed to parse the child type %d", typeByte);
      return err;
    }
  }
  // The bytes ended before the end marker, which is an error even if all elements so far were
  // complete.
  if (!isSlice_) PrintLine("Failed to parse the doc as peek failed");
  return reader_->ShortReadError();
}

// The value stays unset unless it is read whole, or is a document that holds what was read.
inline int DocumentParser::ParseElement(DocKeyValue& element, const DocumentLevel& level) {
  // Taken before the type byte is read, so that the start hook gets the position where the element
  // begins.
  const size_t offset = reader_->position();
  const uint8_t typeByte = reader_->ReadByte();
  // One byte holds both the field type and, in its upper bits, the operation type.
  const auto type = static_cast<FIELDTYPE>(typeByte & ~OPTYPE_MASK);
  element.value_->opType_ = static_cast<OPTYPE>(typeByte >> OPTYPE_SHIFT);

  uint32_t keySize = 0;
  // The layout of the sizes depends on the type and on whether the element is in an array, so the
  // type must be known first.
  SizeDescriptorFor(type, element.isArrayElement_)
      .Deserialize(reader_, &keySize, &element.valueSize_);
  if (int err = element.timeDescriptor_.ParseFromRowCol(reader_, level.parentTs)) return err;
  if (int err = ParseName(element, keySize)) return err;
  if (parserCbs_) [[unlikely]]
    return ParseHookedValue(element, type, level, offset);
  return ParseValue(element, type, level);
}

inline int DocumentParser::ParseName(DocKeyValue& element, uint32_t keySize) {
  if (element.isArrayElement_) {
    element.arrayIndexDescriptor_ = NewInArena<ArrayIndexDescriptor>(element.arena_);
    if (int err = element.arrayIndexDescriptor_->ParseFromRowCol(reader_, rowTs_)) return err;
  } else {
    // The descriptor reads two numbers, and the second has no use here.
    uint32_t none = 0;
    kFieldOrderDescriptor.Deserialize(reader_, &element.orderOfField_, &none);
    const StringRef key = reader_->ReadString(keySize);
    element.key_ = key.data();
    element.keySize_ = key.size();
  }
  // One check of the reader's status covers the reads above.
  return reader_->status();
}

inline int DocumentParser::ParseValue(DocKeyValue& element, FIELDTYPE type,
                                      const DocumentLevel& level) {
  DocValue& value = *element.value_;
  if (IsNumberType(type)) return ParseNumber(value, type);
  if (IsTimeType(type)) {
    // A time takes up to 8 bytes: a size of 3 reads three bytes, and a size of 9 is refused.
    if (element.valueSize_ > sizeof(int64_t)) return EINVAL;
    const uint64_t time = reader_->ReadLow(element.valueSize_);
    if (reader_->ok()) value.SetBits(type, static_cast<int64_t>(time));
    return reader_->status();
  }
  switch (type) {
    case FIELD_TYPE_NULL:
      // A null with a delete marker is how a deleted field is stored. ParseRootBody passes the
      // flag on to the root.
      hasDeletes_ |= element.timeDescriptor_.IsDeleteMarker();
      value.SetNull();
      return 0;
    case FIELD_TYPE_BOOL:
      // A bool has no bytes of its own: the size field holds the value, so 1 means true, and the
      // size is then set to 0.
      value.SetBool(std::exchange(element.valueSize_, 0) != 0);
      return 0;
    case FIELD_TYPE_UTF8:
    case FIELD_TYPE_BINARY:
      // The length is checked before the read, so a string is taken whole or not at all.
      if (element.valueSize_ > reader_->remaining()) return EINVAL;
      value.SetBytes(type, reader_->ReadString(element.valueSize_));
      return 0;
    case FIELD_TYPE_DECIMAL:
      return ParseDecimal(element);
    case FIELD_TYPE_DOCUMENT:
    case FIELD_TYPE_ARRAY:
      // The nested document is attached before it is filled, so that what was read stays reachable
      // if the parse fails inside it.
      value.SetNested(type,
                      Document::Alloc(element.arena_, /*isRoot=*/false, type == FIELD_TYPE_ARRAY));
      return ParseElements(*value.doc_, level.Inside(element.timeDescriptor_));
    default:
      PrintInvalidType(type);
      return EINVAL;
  }
}

inline int DocumentParser::ParseNumber(DocValue& value, FIELDTYPE type) {
  // The signed types extend the sign to 64 bits, so a single byte FF becomes -1.
  const uint32_t width = WidthOfNumber(type);
  const int64_t bits = width == 8   ? reader_->ReadLe<int64_t>()
                       : width == 4 ? reader_->ReadLe<int32_t>()
                       : width == 2 ? reader_->ReadLe<int16_t>()
                                    : reader_->ReadLe<int8_t>();
  if (reader_->ok()) value.SetBits(type, bits);
  return reader_->status();
}

int DocumentParser::ParseDecimal(DocKeyValue& element) {
  auto* decimal = NewInArena<DecimalValue>(element.arena_);
  if (int err = DecimalSizeDescriptor::Deserialize(reader_, decimal, element.arena_)) return err;
  if (reader_->ok()) element.value_->SetDecimal(decimal);
  return reader_->status();
}

// The hook is shown an empty value of the right type, which is safe to look into.
int DocumentParser::CallStartNode(DocKeyValue& element, FIELDTYPE type, uint32_t offset) {
  static constexpr DecimalValue kZero;
  DocValue& value = *element.value_;
  value.SetBytes(type, {});
  if (type == FIELD_TYPE_DECIMAL) value.SetDecimal(&kZero);
  if (value.IsDocument()) {
    value.doc_ = Document::Alloc(element.arena_, /*isRoot=*/false, value.IsArray());
  }
  const int err = parserCbs_->StartNode(parserCbs_->ctx, &element, offset);
  // Takes the placeholder away again, so the value is unset if the real read fails. ParseValue
  // allocates its own document.
  value.SetBits(FIELD_TYPE_EOD, 0);
  return err;
}

int DocumentParser::ParseHookedValue(DocKeyValue& element, FIELDTYPE type,
                                     const DocumentLevel& level, uint32_t offset) {
  // Hooks of nested elements run between StartNode and EndNode of their parent. EndNode is called
  // only for a value that was read without error.
  if (parserCbs_->StartNode) {
    if (int err = CallStartNode(element, type, offset)) {
      PrintLine("Json parser startnode callback failed with error %u", err);
      return err;
    }
  }
  if (int err = ParseValue(element, type, level)) return err;
  const int err = parserCbs_->EndNode ? parserCbs_->EndNode(parserCbs_->ctx) : 0;
  if (err) PrintLine("Json parser endnode callback failed with error %u", err);
  return err;
}

int Document::ParseFromRowCol(DocByteReader* reader, const JsonParserCallbacks* callbacks,
                              bool fullDecode, bool inOrderOnly) {
  // Taken before the header is read, so it covers the whole stored document, header included.
  const StringRef buffer = AsStringView(reader->rest());
  DropCachedSize();
  sorted_ = true;
  decodeError_ = DocumentParser::ParseDocHeader(reader, &rootTimeDescriptor_, &timeDescriptor_);
  if (!decodeError_ && rootTimeDescriptor_.HasCompression()) {
    // A copy of the reader checks the compression header early; the original stays at the start of
    // the body, where ParseRootBody reads that header itself.
    DocByteReader lookahead = *reader;
    decodeError_ = RowColCompressionDesc().Deserialize(&lookahead);
  }
  if (decodeError_) return decodeError_;
  if (fullDecode) {
    return decodeError_ = DocumentParser(reader, callbacks, /*isSlice=*/false, inOrderOnly)
                              .ParseRootBody(*this);
  }

  // The body is left for EnsureFullyDecoded, so the bytes must outlive this call. With 100 bytes
  // in the buffer and 80 remaining, the body starts at offset 20.
  buf_ = buffer;
  bufOffset_ = buffer.size() - reader->remaining();
  numChild_ = numAllocChild_ = 0;
  isFullyDecoded_ = false;
  return 0;
}

int Document::EnsureFullyDecoded() {
  if (!isFullyDecoded_) {
    // Set before the parse, so the bytes are parsed once at most and a later call returns the same
    // error.
    isFullyDecoded_ = true;
    DocByteReader reader(std::exchange(buf_, {}).substr(bufOffset_));
    decodeError_ = DocumentParser(&reader, nullptr).ParseRootBody(*this);
  }
  return decodeError_;
}

}  // namespace vesk::fs
