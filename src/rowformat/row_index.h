// The row index of a large document tells where some of its fields begin, so that a reader can
// decode a slice of it that starts at one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/arena.h"
#include "rowformat/time_descriptor.h"

namespace vesk::fs {

class DocKeyValue;
class Document;
class RowIndexEntry;
class RowIndexHeader;
class RowIndexNodeInfo;

// Entries are more than this many bytes apart, and from the start. Process-wide.
inline std::atomic<uint32_t> kRowIndexInterval = 65536;

// The index that one serialization builds, for the caller to read afterwards.
class RowIndexInfo {
 public:
  RowIndexInfo();
  ~RowIndexInfo();

  const RowIndexHeader& rowIdxHeader() const { return *rowIdxHeader_; }
  // Parallel, in ascending order of key and offset.
  std::span<const StringRef> rowIdxKeys() const { return rowIdxKeys_; }
  std::span<const std::unique_ptr<RowIndexEntry>> rowIdx() const { return rowIdx_; }

  // For the writer, which calls the last two around each field. Tells whether an entry was made.
  void SaveHeader(const RootTimeDescriptor& root, const TimeDescriptor& times);
  bool PushAndSave(const DocKeyValue* field, uint32_t currentOffset, bool isArrayInDocPath);
  void Pop() { qualifierChain_.pop_back(); }

 private:
  bool Save(const DocKeyValue* field, uint32_t offset, bool isArrayInDocPath);
  void TraceLastEntry() const;

  Arena arena_;  // Holds the keys.
  std::unique_ptr<RowIndexHeader> rowIdxHeader_;
  std::vector<StringRef> rowIdxKeys_;
  std::vector<std::unique_ptr<RowIndexEntry>> rowIdx_;
  std::vector<const DocKeyValue*> qualifierChain_;  // The enclosing fields, outermost first.
  uint32_t saveAfterOffset_ = 0;
};

// The index key of a field: the keys of the enclosing fields, each followed by a zero byte, and its
// own. Empty for an array, for anything inside one and, unless `useStackOnly`, for an empty key.
StringRef getStackKey(Arena* arena, std::span<const DocKeyValue* const> qualifierChain,
                      const DocKeyValue* child, bool isArrayInDocPath, bool useStackOnly);

// The levels from the root down to the value of the key's field, both counted.
uint32_t getNumLevels(StringRef key);

// A dotted path as an index key.
std::string convertToComparable(StringRef path);

TimeDescriptor TimesOf(const RowIndexNodeInfo& node);

// What a read asks of one family.
struct FamilyConstraint {
  int familyId = 0;
  int64_t minTimestamp = 0;
  int64_t reqMinTimestamp = 0;
  int64_t maxTimestamp = 0;
  int64_t ttl = 0;
  int32_t minVersions = 0;
  int32_t maxVersions = 0;
  int32_t schemaMaxVersions = 0;
  std::span<const StringRef> fields;  // Paths, sorted. The caller keeps them alive.
  bool isFamilyProjected = false;
  bool hasFamilyPerm = false;
};

// One slice of a serialized document. The caller owns all that it refers to, and keeps the bytes
// and the start key alive as long as the decoded document.
struct PartialReadInfo {
  StringRef buf;
  uint32_t readOffset = 0;                  // Where in the document it starts.
  const RowIndexEntry* startRIE = nullptr;  // Not needed at offset 0.
  StringRef startKey;
  StringRef endKey;
  const RowIndexHeader* rowIdxHdr = nullptr;
  bool skipRead = false;  // Its bytes are those of the slice before it.
  bool mergeNext = false;
};

// Decodes the slice that starts at an entry, or at the document's start, into a root with the
// fields that enclose the entry's and all that follow, up to the slice's end or a malformed byte.
Document* ParseDocFromPartialRowCol(DocByteReader* reader, Arena* arena, const RowIndexEntry& entry,
                                    StringRef startKey, StringRef targetKey,
                                    const RowIndexHeader& header, uint32_t offset);

}  // namespace vesk::fs
