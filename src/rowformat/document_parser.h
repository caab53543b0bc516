#pragma once

#include "rowformat/document.h"
#include "rowformat/element_format.h"

namespace vesk::fs {

// One parse of a serialized document, or of a slice of one. The steps return what
// Document::ParseFromRowCol does.
class DocumentParser {
 public:
  // In a slice, running into an error is expected: nothing is printed, and a scalar that is cut
  // short is left out.
  // A parser `inOrderOnly` refuses fields out of key order instead of sorting them.
  DocumentParser(DocByteReader* reader, const JsonParserCallbacks* parserCbs, bool isSlice = false,
                 bool inOrderOnly = false)
      : reader_(reader), parserCbs_(parserCbs), isSlice_(isSlice), inOrderOnly_(inOrderOnly) {}

  // Leaves the reader at the body.
  [[nodiscard]] static int ParseDocHeader(DocByteReader* reader, RootTimeDescriptor* root,
                                          TimeDescriptor* times);

  // The body of a root whose header is read, compressed or not.
  [[nodiscard]] int ParseRootBody(Document& root);

  // Appends elements up to and including the end byte.
  [[nodiscard]] int ParseDocBody(Document& document, const DocumentLevel& level,
                                 const TimeAndUniq& rowTs);

 private:
  int ParseElements(Document& document, const DocumentLevel& level);
  int ParseElement(DocKeyValue& element, const DocumentLevel& level);
  int ParseName(DocKeyValue& element, uint32_t keySize);
  int ParseValue(DocKeyValue& element, FIELDTYPE type, const DocumentLevel& level);
  int ParseNumber(DocValue& value, FIELDTYPE type);
  int ParseDecimal(DocKeyValue& element);
  int CallStartNode(DocKeyValue& element, FIELDTYPE type, uint32_t offset);
  int ParseHookedValue(DocKeyValue& element, FIELDTYPE type, const DocumentLevel& level,
                       uint32_t offset);

  DocByteReader* const reader_;
  const JsonParserCallbacks* const parserCbs_;
  const bool isSlice_;
  const bool inOrderOnly_;
  TimeAndUniq rowTs_;
  bool hasDeletes_ = false;
};

}  // namespace vesk::fs
