#include "table/c_row_reads.h"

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

// The filter language is not part of this library yet, so no filter string parses.
int RefuseFilter(const char* filter, size_t len) {
  TRACE(LibHdfsApi, Err, "Could not serialize filter string: %s",
        filter != nullptr ? StringRef(filter, len) : StringRef("(nil)"));
  return kErrInvalid;
}

// A get or scan never lends a filter message, so none can come back.
void CheckNoFilterMsg(FilterMsg* m) {
  if (m != nullptr) VESK_FAIL("filtSer");
}

}  // namespace

// ---- VeskCGet -----------------------------------------------------------------------------------

void VeskCGet::releaseFilterMsg(FilterMsg* m) { CheckNoFilterMsg(m); }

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

int VeskCGet::setFilter(const char* filter, size_t len) { return RefuseFilter(filter, len); }

// ---- VeskCScan ----------------------------------------------------------------------------------

VeskCScan::~VeskCScan() {
  for (auto& [id, name] : familyIdMap) name->unRef();
  familyIdMap.clear();
}

void VeskCScan::releaseFilterMsg(FilterMsg* m) { CheckNoFilterMsg(m); }

StringRef* VeskCScan::getStartKey() { return NewKeyRef(startKey, startKeyLen); }

StringRef* VeskCScan::getStopKey() { return NewKeyRef(stopKey, stopKeyLen); }

int VeskCScan::setFilter(const char* filter, size_t len) { return RefuseFilter(filter, len); }

}  // namespace vesk::fs
