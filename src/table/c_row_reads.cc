#include "table/c_row_reads.h"

#include <limits>
#include <memory>
#include <new>

#include "base/arena.h"
#include "base/check.h"
#include "dbserver.pb.h"
#include "table/c_row_result.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kErrInvalid = 22;  // EINVAL

StringRef* NewKeyRef(const uint8_t* key, size_t len) {
  return key != nullptr ? new StringRef(reinterpret_cast<const char*>(key), len) : new StringRef();
}

// Filter strings are at most this long: the C API takes their length as a signed 32-bit number.
constexpr size_t kMostFilterLength = std::numeric_limits<int32_t>::max();

// Replaces `filtSer` with the parsed `filter`, or with none. A refused filter is traced with its
// text only when `showText`.
int SetFilter(std::unique_ptr<FilterSerializer>& filtSer, const char* filter, size_t len,
              bool showText) {
  filtSer.reset();
  if (filter != nullptr && len <= kMostFilterLength) {
    auto parsed = std::make_unique<FilterSerializer>(filter, static_cast<uint32_t>(len));
    if (parsed->parseFilter() != nullptr) {
      filtSer = std::move(parsed);
      return 0;
    }
  }
  if (!showText) {
    TRACE(LibHdfsApi, Err, "Could not serialize filter string");
    return kErrInvalid;
  }
  // The text is shown only when its length can be believed.
  TRACE(LibHdfsApi, Err, "Could not serialize filter string: %s",
        filter == nullptr          ? StringRef("(nil)")
        : len <= kMostFilterLength ? StringRef(filter, len)
                                   : StringRef());
  return kErrInvalid;
}

FilterMsg* LentFilterMsg(const std::unique_ptr<FilterSerializer>& filtSer) {
  return filtSer != nullptr ? filtSer->getFilterMsg() : nullptr;
}

void ReleaseFilterMsg(const std::unique_ptr<FilterSerializer>& filtSer, FilterMsg* m) {
  if (m == nullptr) return;
  VESK_CHECK(filtSer);
  VESK_CHECK(m == filtSer->getFilterMsg());
  filtSer->releaseFilterMsg();
}

}  // namespace

// ---- VeskCGet -----------------------------------------------------------------------------------

FilterMsg* VeskCGet::getFilterMsg() { return LentFilterMsg(filtSer); }

void VeskCGet::releaseFilterMsg(FilterMsg* m) { ReleaseFilterMsg(filtSer, m); }

StringRef* VeskCGet::getKey() { return NewKeyRef(rowKey, rowKeyLen); }

void VeskCGet::releaseKey(StringRef* k) {
  VESK_CHECK(k != nullptr);
  delete k;
}

int VeskCGet::setResult(const BatchedGetOp* op, const GetResponse_Row& row, bool isJson,
                        Arena* userArena) {
  if (result == nullptr) {
    if (userArena != nullptr) {
      // Arena memory is unaligned unless asked for; the result holds pointers and vectors.
      static_assert(alignof(VeskCResult) <= Arena::kAlignment);
      void* memory = userArena->AllocateAligned(sizeof(VeskCResult));
      result = new (memory)
          VeskCResult(nsName, nsLen, tableName, tableLen, rowKey, rowKeyLen, false, isJson);
    } else {
      result = new VeskCResult(nsName, nsLen, tableName, tableLen, rowKey, rowKeyLen, false, false);
    }
  }
  return result->extractResult(BatchedGetReplyData(op), row);
}

int VeskCGet::setFilter(const char* filter, size_t len) {
  return SetFilter(filtSer, filter, len, /*showText=*/true);
}

// ---- VeskCScan ----------------------------------------------------------------------------------

VeskCScan::~VeskCScan() {
  for (auto& [id, name] : familyIdMap) name->unRef();
  familyIdMap.clear();
}

FilterMsg* VeskCScan::getFilterMsg() { return LentFilterMsg(filtSer); }

void VeskCScan::releaseFilterMsg(FilterMsg* m) { ReleaseFilterMsg(filtSer, m); }

StringRef* VeskCScan::getStartKey() { return NewKeyRef(startKey, startKeyLen); }

StringRef* VeskCScan::getStopKey() { return NewKeyRef(stopKey, stopKeyLen); }

// A scan's filter may hold what its rows are searched for: its refusal names no text.
int VeskCScan::setFilter(const char* filter, size_t len) {
  return SetFilter(filtSer, filter, len, /*showText=*/false);
}

}  // namespace vesk::fs
