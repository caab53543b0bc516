/*
 * Builds a row index while a document is being serialized, and converts times between the
 * document's descriptors and the index records. The writer calls PushAndSave and Pop around each
 * field; the chain of open fields kept between those calls supplies the key and the ancestors'
 * times of an entry. In the other direction, a header is read from a document's bytes, or its
 * times are put back into a root.
 */
#include "rowformat/row_index.h"

#include "base/check.h"
#include "base/string_printf.h"
#include "dbserver_records.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document_parser.h"

namespace vesk::fs {
namespace {

TimeAndUniq TimeOf(const RowTime& record) { return {record.time(), record.uniq()}; }

void Store(const TimeAndUniq& time, RowTime* record) {
  record->set_time(time.time_);
  record->set_uniq(time.uniq_);
}

void Store(const TimeDescriptor& times, RowIndexNodeInfo* node) {
  Store(times.GetCreateTime(), node->mutable_createtime());
  Store(times.GetUpdateTime(), node->mutable_updatetime());
  Store(times.GetDeleteTime(), node->mutable_deletetime());
}

void Store(const RootTimeDescriptor& root, const TimeDescriptor& times, RowIndexHeader* header) {
  Store(root.GetTimestamp(), header->mutable_baserowtime());
  Store(times, header->mutable_rootinfo());
  // The flag belongs to the root descriptor but is kept in the root's node record; the entries'
  // node records leave it unset.
  header->mutable_rootinfo()->set_hasdeletes(root.HasDeletes());
}

std::string Describe(const RowTime& time) {
  return StringPrintf("%llx.%llx", AsHex(time.time()), AsHex(time.uniq()));
}

std::string Describe(const RowIndexNodeInfo& node) {
  return "u=" + Describe(node.updatetime()) + ", d=" + Describe(node.deletetime()) +
         ", c=" + Describe(node.createtime());
}

}  // namespace

TimeDescriptor TimesOf(const RowIndexNodeInfo& node) {
  return {TimeOf(node.createtime()), TimeOf(node.updatetime()), TimeOf(node.deletetime())};
}

RowIndexInfo::RowIndexInfo() : rowIdxHeader_(std::make_unique<RowIndexHeader>()) {}

RowIndexInfo::~RowIndexInfo() = default;

void RowIndexInfo::SaveHeader(const RootTimeDescriptor& root, const TimeDescriptor& times) {
  Store(root, times, rowIdxHeader_.get());
}

// The field is pushed after Save, so that the chain holds only its ancestors while the key is
// built. It is pushed whether or not an entry was made, hence each call needs its own Pop.
bool RowIndexInfo::PushAndSave(const DocKeyValue* field, uint32_t currentOffset,
                               bool isArrayInDocPath) {
  // The sum is taken in 64 bits, so it cannot wrap for large offsets. With the default interval
  // and no entry yet, offset 65536 is not due and 65537 is; an entry made there puts the next one
  // at 131074 or later.
  const bool isDue = currentOffset > uint64_t{saveAfterOffset_} + kRowIndexInterval;
  const bool saved = isDue && Save(field, currentOffset, isArrayInDocPath);
  qualifierChain_.push_back(field);
  return saved;
}

bool RowIndexInfo::Save(const DocKeyValue* field, uint32_t offset, bool isArrayInDocPath) {
  const StringRef key =
      getStackKey(&arena_, qualifierChain_, field, isArrayInDocPath, /*useStackOnly=*/false);
  // saveAfterOffset_ stays as it was, so the index remains due and the next field that has a key
  // gets the entry.
  if (key.empty()) return false;

  auto entry = std::make_unique<RowIndexEntry>();
  entry->set_offset(offset);
  // The field's own times come first, then its ancestors from the outermost inwards: for c inside
  // b inside a, the order is c, a, b.
  Store(field->timeDescriptor(), entry->add_ancestorsinfo());
  for (const DocKeyValue* ancestor : qualifierChain_) {
    Store(ancestor->timeDescriptor(), entry->add_ancestorsinfo());
  }
  rowIdxKeys_.push_back(key);
  rowIdx_.push_back(std::move(entry));
  saveAfterOffset_ = offset;
  if (traceRowIndex) TraceLastEntry();
  return true;
}

// Needs at least one entry, and must run after saveAfterOffset_ was set, because that is printed
// as the entry's offset.
void RowIndexInfo::TraceLastEntry() const {
  const size_t i = rowIdx_.size() - 1;
  std::string line =
      StringPrintf(" Entry %zu - key: %s (%zu) - offset %u", i,
                   PrintableKey(rowIdxKeys_[i]).c_str(), rowIdxKeys_[i].size(), saveAfterOffset_);
  for (int node = 0; const RowIndexNodeInfo& info : rowIdx_[i]->ancestorsinfo()) {
    line += StringPrintf("(%d: %s) ", node++, Describe(info).c_str());
  }
  const RowIndexNodeInfo& root = rowIdxHeader_->rootinfo();
  PrintLine("%s(root: basetime=%s, hasDeletes=%u, %s, bs=%zu) ", line.c_str(),
            Describe(rowIdxHeader_->baserowtime()).c_str(), root.hasdeletes(),
            Describe(root).c_str(), rowIdxHeader_->ByteSizeLong());
  // Names that hold zero bytes, or are repeated, can break the order.
  if (i > 0 && rowIdxKeys_[i] <= rowIdxKeys_[i - 1]) {
    PrintLine(
        "Does not hold: fieldcmp(rowIdxKeys_[i].data(), rowIdxKeys_[i].size(), "
        "rowIdxKeys_[i-1].data(), rowIdxKeys_[i-1].size()) > 0");
  }
}

StringRef getStackKey(Arena* arena, std::span<const DocKeyValue* const> qualifierChain,
                      const DocKeyValue* child, bool isArrayInDocPath, bool useStackOnly) {
  const bool isArray = child->nested() && child->nested()->isArray();
  if (isArrayInDocPath || isArray || (child->key().empty() && !useStackOnly)) return {};
  // For c inside b inside a the key is a, zero, b, zero, c. As zero is the lowest byte, a field
  // sorts ahead of what it encloses, and the fields inside a sort ahead of a sibling named ab.
  std::string key;
  for (const DocKeyValue* ancestor : qualifierChain) key.append(ancestor->key()).push_back('\0');
  return AllocAndCopy(arena, key.append(child->key()));
}

// A key without a zero byte names a field of the root and gives 2: the root and the field's value.
// Each zero byte adds an enclosing field, so a, zero, b gives 3.
uint32_t getNumLevels(StringRef key) { return std::ranges::count(key, '\0') + 2; }

// Every dot counts as a separator, which makes a.b match the key that getStackKey builds for b
// inside a.
std::string convertToComparable(StringRef path) {
  std::string key(path);
  std::ranges::replace(key, '.', '\0');
  return key;
}

int Document::ParseRowIndexHeaderFromRowCol(DocByteReader* reader, RowIndexHeader* rowIdxHeader) {
  VESK_CHECK(reader);
  VESK_CHECK(rowIdxHeader);
  RootTimeDescriptor root;
  TimeDescriptor times;
  // The caller's header is written only after a full parse, so an error leaves it untouched.
  if (int err = DocumentParser::ParseDocHeader(reader, &root, &times)) return err;
  Store(root, times, rowIdxHeader);
  return 0;
}

void Document::ParseFromRowIndexHeader(const RowIndexHeader& header) {
  rootTimeDescriptor_.SetTimestamp(TimeOf(header.baserowtime()));
  rootTimeDescriptor_.SetHasDeletes(header.rootinfo().hasdeletes());
  mutableTimeDescriptor() = TimesOf(header.rootinfo());
  sorted_ = true;
}

}  // namespace vesk::fs
