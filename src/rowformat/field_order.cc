#include "rowformat/field_order.h"

#include <algorithm>
#include <tuple>

#include "rowformat/diagnostics.h"
#include "rowformat/document.h"
#include "rowformat/text_buffer.h"

namespace vesk::fs {
namespace {

void PrintRecords(std::span<const DocInfo> docInfo) {
  for (int input = 0; const DocInfo& info : docInfo) {
    PrintLine("docinfo[%d] numelems %zu", input++, info.elems.size());
    for (int i = 0; const PerElemInfo& elem : info.elems) {
      PrintLine("elem[%d], index %u, fieldOrder %u", i++, elem.index, elem.orderOfField);
    }
  }
}

bool ComesFirst(std::span<const PerElemInfo> a, std::span<const PerElemInfo> b) {
  return std::tie(a.front().createTime, a.front().orderOfField) <
         std::tie(b.front().createTime, b.front().orderOfField);
}

void NumberRemainingFrom(uint32_t next, Document* merged) {
  for (DocKeyValue* field : merged->children()) {
    if (field->orderOfField() == kUnnumberedField) field->SetOrderOfField(next++);
  }
}

}  // namespace

void DocInfo::ToString(char* buf, uint32_t len, uint32_t* offset) const {
  TextBuffer text(buf, len, offset);
  if (text.IsNearlyFull()) return;
  text.Append("maxNumElems:%zu, numElems:%zu", elems.capacity(), elems.size());
  if (elems.capacity() == 0) text.Append("elems:NULL\n");
  for (int i = 0; const PerElemInfo& elem : elems) {
    text.Append("\n\telem[%d], index %u, fieldOrder %u\n", i++, elem.index, elem.orderOfField);
  }
}

void UpdateAndMergeOrderOfField(Document* merged, std::span<DocInfo> docInfo) {
  if (printJsonDocs) PrintRecords(docInfo);
  std::vector<std::span<const PerElemInfo>> queues;
  for (DocInfo& info : docInfo) {
    std::ranges::sort(info.elems, {}, [](const PerElemInfo& elem) {
      return std::pair(elem.orderOfField, elem.index);
    });
    if (!info.elems.empty()) queues.emplace_back(info.elems);
  }
  uint32_t next = 0;
  while (!queues.empty()) {
    const auto first = std::ranges::min_element(queues, ComesFirst);
    first->front().merged->SetOrderOfField(next++);
    *first = first->subspan(1);
    if (first->empty()) queues.erase(first);
  }
  NumberRemainingFrom(next, merged);
}

void NumberRemainingFields(Document* merged) {
  uint32_t next = 0;
  for (const DocKeyValue* field : merged->children()) {
    if (field->orderOfField() != kUnnumberedField) next = std::max(next, field->orderOfField() + 1);
  }
  NumberRemainingFrom(next, merged);
}

}  // namespace vesk::fs
