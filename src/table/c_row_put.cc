#include <algorithm>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "dbserver.pb.h"
#include "rowformat/row_encoder.h"
#include "table/bulk_load_row.h"
#include "table/c_row_mutations.h"
#include "table/c_row_result.h"
#include "table/row_encoding.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kErrTooBig = 7;  // E2BIG
// A synchronous delete that the row encodes itself; no C mutation carries it.
constexpr int kDeleteEncodedSync = 20;
constexpr int64_t kMaxRowSize = std::numeric_limits<int32_t>::max();

StringRef Chars(const uint8_t* p, size_t len) {
  return StringRef(reinterpret_cast<const char*>(p), len);
}

// An amount travels as its 8 bytes in the machine's order.
StringRef AmountBytes(const VeskCKeyValue& kv) {
  return StringRef(reinterpret_cast<const char*>(&kv.longValue), sizeof(kv.longValue));
}

// Adds without passing the largest size the put path accepts.
void AddSaturating(int64_t* total, size_t bytes) {
  const auto room = static_cast<uint64_t>(kMaxRowSize - *total);
  *total = bytes >= room ? kMaxRowSize : *total + static_cast<int64_t>(bytes);
}

bool SameQualifier(const VeskCKeyValue& a, const VeskCKeyValue& b) {
  return a.qualLength == b.qualLength &&
         (a.qualLength == 0 || std::memcmp(a.qualifier, b.qualifier, a.qualLength) == 0);
}

// Whether a deletion cell of a put of `type` deletes its whole family: only a cell without a
// qualifier does, while an empty qualifier names a column like any other.
bool DeletesFamily(const VeskCKeyValue& kv, int type) {
  return kv.qualifier == nullptr && (type == kDeleteColumnsAsync || !kv.deleteColumn);
}

// Whether a deletion cell removes exactly its version rather than all up to it.
bool DeletesExactly(const VeskCKeyValue& kv, int type) {
  return type != kDeleteColumnsAsync && kv.deleteColumn;
}

void TraceDeleteFailure(int err, int type, const VeskCKeyValue& kv) {
  if (type == kDeleteColumnsAsync) {
    TRACE(ApiCommon, Err, "Delete async failed %lld type %lld qual %lld", err, type, kv.qualLength);
  } else {
    TRACE(ApiCommon, Err, "Delete failed %lld type %lld qual %lld del %lld", err, type,
          kv.qualLength, kv.deleteColumn);
  }
}

}  // namespace

// ---- VeskCMutation ------------------------------------------------------------------------------

VeskCMutation::~VeskCMutation() {
  rc.reset();
  tableName = nsName = nullptr;
  tableLen = nsLen = 0;
}

VeskCResult* VeskCMutation::makeResult(const uint8_t* key, size_t keyLen) {
  auto* made = new VeskCResult(nsName, nsLen, tableName, tableLen, key, keyLen, false, false);
  made->populateFamilyQualifierNames(rc.get());
  return made;
}

// ---- VeskCPut -----------------------------------------------------------------------------------

VeskCPut::VeskCPut(char type, const uint8_t* k, size_t keyLen, bool isJson)
    : VeskCMutation(type), key(Chars(k, keyLen)), isJson(isJson) {}

VeskCPut::VeskCPut(uint64_t streamId, CompressedRow* crow, iovec* putVec, int numPutVec, bool,
                   CallbackFunc* cb, void* cbarg)
    : VeskCMutation(0),
      key(static_cast<const char*>(putVec[0].iov_base), crow->compressedkeylength()),
      arow(std::make_unique<ARow>(ARow{crow, putVec, numPutVec, streamId, cb, cbarg})),
      isJson(false) {}

VeskCPut::~VeskCPut() = default;

int VeskCPut::setRow(const uint8_t* k, size_t len) {
  key = Chars(k, len);
  return 0;
}

char VeskCPut::getType() { return arow != nullptr ? 0 : VeskCMutation::getType(); }

int VeskCPut::getNumCells() {
  if (isJson) return getNumFamilies();
  return rc->getNumColumns();
}

int VeskCPut::getRowSize() {
  if (arow != nullptr) {
    return static_cast<int>(std::min<int64_t>(arow->crow->payloadlength(), kMaxRowSize));
  }
  if (rowSize != 0) return rowSize;
  int64_t total = 0;
  AddSaturating(&total, key.size());
  for (const VeskCColumnFamily* f : rc->columnFamilies) {
    if (isJson) {
      AddSaturating(&total, f->jsonSize);
      continue;
    }
    for (const VeskCKeyValue* kv : f->kvs) {
      AddSaturating(&total, kv->qualLength);
      AddSaturating(&total, kv->longValueSet ? sizeof(kv->longValue) : kv->valLength);
      AddSaturating(&total, sizeof(int64_t));
    }
  }
  rowSize = static_cast<int32_t>(total);
  return rowSize;
}

void VeskCPut::getKey(StringRef* out) {
  *out = StringRef(duplicateString(key.data(), key.size()), key.size());
}

int VeskCPut::readKeyValues(RowConstraint* constraint, AppendRequest* req, bool) {
  for (const VeskCColumnFamily* f : rc->columnFamilies) {
    Qualifier* q = constraint->add_qualifiers();
    q->set_family(f->getFamilyId());
    for (const VeskCKeyValue* kv : f->kvs) {
      q->add_qualifiers(reinterpret_cast<const char*>(kv->qualifier), kv->qualLength);
      const StringRef value = kv->longValueSet ? AmountBytes(*kv) : Chars(kv->value, kv->valLength);
      req->add_values(value.data(), value.size());
    }
  }
  return 0;
}

ApiCommonKeyValue* VeskCPut::getKeyValue(int index) {
  if (index < 0) {
    TRACE(ApiCommon, Err, "Incorrect index %d", index);
    return nullptr;
  }
  auto left = static_cast<size_t>(index);
  for (VeskCColumnFamily* f : rc->columnFamilies) {
    if (left < f->kvs.size()) return f->kvs[left];
    left -= f->kvs.size();
  }
  return nullptr;
}

void VeskCPut::setNext(ApiCommonPut* p) {
  next = p != nullptr ? static_cast<VeskCPut*>(p) : nullptr;
}

void VeskCPut::callBack(int status) {
  // A chain holds every asynchronous row of a flush, thousands of them, and write-queue threads
  // have small stacks: one frame walks it. Each callback may free its put, so `next` is read first.
  for (VeskCPut* put = this; put != nullptr;) {
    VeskCPut* following = put->next;
    // A row that the server answered for itself is told that answer, not its buffer's.
    if (put->vkdbCb != nullptr) put->vkdbCb(put->flushRowStatusOr(status), put->cbParam);
    put = following;
  }
}

void VeskCPut::gatewayCallback(int status) {
  VESK_CHECK(arow != nullptr);
  arow->cb(arow->cbarg, status);
}

void VeskCPut::processResponse(AppendResponse* resp) {
  if (!needResult()) return;
  if (result == nullptr)
    result = makeResult(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  result->extractResult(resp);
}

void VeskCPut::addCell(const char* family, size_t familyLen, const uint8_t* qualifier,
                       size_t qualLen, const uint8_t* value, size_t valLen, int64_t ts,
                       bool deleteColumn) {
  VeskCKeyValue* kv =
      rc->findOrAddFamily(family, familyLen)->addKeyValue(qualifier, qualLen, value, valLen, ts);
  kv->deleteColumn = deleteColumn;
}

void VeskCPut::addFamily(int id, const char* name, size_t nameLen, const char* data,
                         uint32_t size) {
  VeskCColumnFamily* f = rc->findOrAddFamily(name, nameLen);
  f->setFamilyId(id);
  f->jsonData = data;
  f->jsonSize = size;
}

// ---- Encoding -----------------------------------------------------------------------------------

void VeskCPut::traceCell(const VeskCKeyValue& kv, int rowIndex) {
  TRACE(ApiCommon, Debug,
        "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lld, type = %lld", rowIndex,
        kv.firstCell, kv.lastCell, kv.ts, getType());
}

int VeskCPut::encodeFamilyCells(RowColEncoder* enc, VeskCColumnFamily* family, int* rowIndex) {
  switch (getType()) {
    case kPutSync:
    case kPutAsync:
    case kPutBuffered:
      return encodeFamilyValues(enc, family, rowIndex);
    case kDeleteEncodedSync:
    case kDeleteColumnsAsync:
    case kDeleteColumnsBuffered:
    case kDeleteExactAsync:
      return encodeFamilyDeletes(enc, family, rowIndex);
    default:
      *rowIndex += static_cast<int>(family->kvs.size());
      return 0;
  }
}

// A column for each run of one qualifier, its versions newest first. Of the values that a run
// holds at one version, the one added last is the one meant, and the only one written.
int VeskCPut::encodeFamilyValues(RowColEncoder* enc, VeskCColumnFamily* family, int* rowIndex) {
  const std::vector<VeskCKeyValue*>& kvs = family->kvs;
  const int first = *rowIndex;
  *rowIndex += static_cast<int>(kvs.size());
  bool columnOpen = false;
  for (size_t i = 0; i < kvs.size(); ++i) {
    const VeskCKeyValue& kv = *kvs[i];
    traceCell(kv, first + static_cast<int>(i));
    if (kv.firstCell) columnOpen = false;
    // Cells of one version keep the order they were added in, so a later one follows.
    if (!kv.lastCell && i + 1 < kvs.size() && kvs[i + 1]->ts == kv.ts) continue;
    int err = columnOpen ? 0 : enc->PutColumn(Chars(kv.qualifier, kv.qualLength));
    columnOpen = true;
    if (err == 0) err = enc->PutValue(kv.ts, kv.lastCell);
    if (err == 0) err = enc->PutBinary(Chars(kv.value, kv.valLength));
    if (err != 0) {
      TRACE(ApiCommon, Err, "Put row failed %lld type %lld", err, getType());
      return traceFamilyFailure(family, err, i);
    }
  }
  return 0;
}

// The family's own deletes head it; then a column for each qualifier, holding every deletion of
// that column: first those of all versions up to a time, then those of exact versions, each kind
// newest first as the cells are sorted.
int VeskCPut::encodeFamilyDeletes(RowColEncoder* enc, VeskCColumnFamily* family, int* rowIndex) {
  const int type = getType();
  const std::vector<VeskCKeyValue*>& kvs = family->kvs;
  const int first = *rowIndex;
  *rowIndex += static_cast<int>(kvs.size());
  const auto isColumn = [&](size_t i) { return !DeletesFamily(*kvs[i], type); };
  auto familyDeletes = static_cast<size_t>(std::ranges::count_if(
      kvs, [&](const VeskCKeyValue* kv) { return DeletesFamily(*kv, type); }));
  const bool hasColumns = familyDeletes < kvs.size();
  for (size_t i = 0; i < kvs.size(); ++i) {
    if (isColumn(i)) continue;
    traceCell(*kvs[i], first + static_cast<int>(i));
    const bool last = --familyDeletes == 0 && !hasColumns;
    if (int err = enc->BuildRowDelete(kvs[i]->ts, last)) {
      TraceDeleteFailure(err, type, *kvs[i]);
      return traceFamilyFailure(family, err, i);
    }
  }

  // Sorted, the cells of one qualifier are adjacent, but for the family's own deletes among them.
  for (size_t start = 0; start < kvs.size();) {
    if (!isColumn(start)) {
      ++start;
      continue;
    }
    const VeskCKeyValue& column = *kvs[start];
    size_t end = start;
    size_t remaining = 0;
    for (; end < kvs.size() && (!isColumn(end) || SameQualifier(*kvs[end], column)); ++end) {
      remaining += isColumn(end) ? 1 : 0;
    }
    if (int err = enc->PutColumn(Chars(column.qualifier, column.qualLength))) {
      TraceDeleteFailure(err, type, column);
      return traceFamilyFailure(family, err, start);
    }
    for (const bool exact : {false, true}) {
      for (size_t j = start; j < end; ++j) {
        const VeskCKeyValue& kv = *kvs[j];
        if (!isColumn(j) || DeletesExactly(kv, type) != exact) continue;
        traceCell(kv, first + static_cast<int>(j));
        int err = enc->PutValue(kv.ts, --remaining == 0);
        if (err == 0) err = exact ? enc->PutDeleteExact() : enc->PutDelete();
        if (err != 0) {
          TraceDeleteFailure(err, type, kv);
          return traceFamilyFailure(family, err, j);
        }
      }
    }
    start = end;
  }
  return 0;
}

int VeskCPut::traceFamilyFailure(VeskCColumnFamily* family, int err, size_t index) {
  const char* name = family->getFamily();
  TRACE(ApiCommon, Err, "Encoding cf: %s failed %d at %d\n",
        name != nullptr ? StringRef(name, family->getFamilyLen()) : StringRef("(nil)"), err, index);
  return err;
}

int VeskCPut::encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* enc, size_t start,
                        size_t* counter, bool) {
  // The size reserved for this send has served; a later send may carry more cells.
  rowSize = 0;
  if (brow != nullptr && rc->getNumColumnFamilies() > BulkLoadRow::kMaxFamilies - brow->nFam) {
    TRACE(ApiCommon, Err, "Bulk load row of %d families, at most %d fit",
          rc->getNumColumnFamilies(), BulkLoadRow::kMaxFamilies);
    return kErrTooBig;
  }
  RowFamilies families(crow, brow, start, counter);
  int rowIndex = 0;
  for (VeskCColumnFamily* f : rc->columnFamilies) {
    if (isJson) {
      VESK_CHECK(crow != nullptr);
      (void)families.Open(f->getFamilyId());
      int err = 0;
      if (f->jsonData != nullptr) err = enc->CopyEncodedBuffer(StringRef(f->jsonData, f->jsonSize));
      families.Close();
      if (err != 0) return err;
      continue;
    }
    if (!families.Open(f->getFamilyId())) return kErrTooBig;
    for (const VeskCKeyValue* kv : f->kvs) families.Widen(kv->ts);
    // Each family is a token sequence of its own.
    enc->Reset();
    if (int err = encodeFamilyCells(enc, f, &rowIndex)) return err;
    families.Close();
  }
  return 0;
}

int VeskCPut::encodeRow(RowColEncoder* enc, TempBuf* out, CheckAndPutRequest* req, bool) {
  rowSize = 0;
  int rowIndex = 0;
  size_t before = 0;
  for (VeskCColumnFamily* f : rc->columnFamilies) {
    enc->Reset();
    if (int err = encodeFamilyCells(enc, f, &rowIndex)) return err;
    FamilyValueIndex* index = req->add_putfamilies();
    index->set_id(f->getFamilyId());
    index->set_length(static_cast<uint32_t>(out->off - before));
    before = out->off;
  }
  return 0;
}

}  // namespace vesk::fs
