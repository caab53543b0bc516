// The document operations of a JSON table. Records become C row objects, which the common row layer
// writes and reads; rows become records again through the codec. Diagnostics go to the trace.
#include "table/json_operations.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/mutex.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/family_split.h"
#include "rowformat/json_record.h"
#include "table/api_common.h"
#include "table/c_row_cells.h"
#include "table/c_row_mutations.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/conditional_calls.h"
#include "table/json_codec.h"
#include "table/scanner.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

constexpr int kEinval = 22;
// A put's statuses reach the caller in batches of this many, the last batch excepted.
constexpr size_t kStatusBatch = 21;

int* NewStatuses(Arena* arena, unsigned n) { return NewArrayInArena<int>(arena, n).data(); }

const uint8_t* Bytes(StringRef s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Gets and deletes need their keys and somewhere to hand out the statuses; both say so alike.
bool ArgumentsMissing(const StringRef* ids, int** errOutp) {
  if (errOutp != nullptr && ids != nullptr) return false;
  TRACE(ApiCommon, Err, "ERROR: Invalid arguments for get ids=%p errOut=%p",
        static_cast<const void*>(ids), static_cast<void*>(errOutp));
  return true;
}

// Whether `field` is `family` or lies below it.
bool IsPrefixPath(StringRef family, StringRef field) {
  if (family.empty() || family.size() > field.size()) return false;
  if (std::memcmp(family.data(), field.data(), family.size()) != 0) return false;
  return family.size() == field.size() || field[family.size()] == '.';
}

// One field path, mapped to its family.
struct MappedField {
  const char* cfField = nullptr;
  unsigned cfFieldSize = 0;
  const char* cfName = nullptr;
  unsigned cfNameSz = 0;
  unsigned cfId = 0;
};

int MapFields(Inode& inode, Arena* arena, TulmClient* client, const StringRef* fields,
              unsigned nFields, std::vector<MappedField>* out) {
  out->resize(nFields);
  for (unsigned i = 0; i < nFields; ++i) {
    MappedField& m = (*out)[i];
    if (int err = inode.GetFamilyNameAndId(arena, client, fields[i].data(),
                                           static_cast<unsigned>(fields[i].size()), &m.cfField,
                                           &m.cfFieldSize, &m.cfName, &m.cfNameSz, &m.cfId)) {
      return err;
    }
  }
  return 0;
}

// Frees the C results of a batch get and the reply arenas their rows point into.
void ReleaseGets(std::vector<std::unique_ptr<VeskCGet>>& gets) {
  for (auto& get : gets) {
    // The results were placed in the caller's arena, which runs no destructors.
    if (VeskCResult* result = get->getResult()) {
      result->~VeskCResult();
      get->resetResult();
    }
  }
  if (gets.empty()) return;
  apiCommonFreeArenas(gets.front()->getAllocator());
  gets.front()->setAllocator(0);
}

}  // namespace

// ---- Fields and families ------------------------------------------------------------------------

int Inode::GetFamilyNameAndId(Arena* arena, TulmClient* tulmClnt, const char* inPath,
                              unsigned inPathSize, const char** cfField, unsigned* cfFieldSize,
                              const char** cfName, unsigned* cfNameSz, unsigned* cfId) {
  std::shared_ptr<const JsonPathToId> paths;
  const int mapErr = GetJsonPathToIdMap(&paths);
  if (mapErr != 0 || paths == nullptr) {
    TRACE(ApiCommon, Err, "ERROR: Failed to get path to CF id map, err %d", mapErr);
    return mapErr != 0 ? mapErr : kEinval;
  }
  const StringRef field(inPath, inPathSize);
  const std::string* bestPath = nullptr;
  uint32_t bestId = 0;
  for (const auto& [path, id] : paths->ids) {
    if (!IsPrefixPath(path, field)) continue;
    if (bestPath == nullptr || path.size() > bestPath->size()) {
      bestPath = &path;
      bestId = id;
    }
  }
  // The family's path is copied: the snapshot goes with this call, and the caller keeps the name.
  const StringRef name = bestPath != nullptr ? AllocAndCopy(arena, *bestPath) : StringRef();
  (void)ReleaseJsonPathToIdMap(&paths);
  if (bestPath != nullptr) {
    const size_t rest = field.size() - name.size();
    char* inFamily = arena->Allocate(kdummyKeyName.size() + rest);
    std::memcpy(inFamily, kdummyKeyName.data(), kdummyKeyName.size());
    if (rest > 0) std::memcpy(inFamily + kdummyKeyName.size(), inPath + name.size(), rest);
    *cfId = bestId;
    *cfName = name.data();
    *cfNameSz = static_cast<unsigned>(name.size());
    *cfField = inFamily;
    *cfFieldSize = static_cast<unsigned>(kdummyKeyName.size() + rest);
    return 0;
  }
  *cfField = inPath;
  *cfFieldSize = inPathSize;
  int id = 0;
  if (int err = apiCommonGetFamilyId(tulmClnt, this, kJsonDefaultCF, &id)) {
    TRACE(ApiCommon, Err, "ERROR: %d - cannot get default family id", err);
    return err;
  }
  *cfId = static_cast<unsigned>(id);
  *cfName = kJsonDefaultCF;
  *cfNameSz = sizeof(kJsonDefaultCF) - 1;
  return 0;
}

int Inode::getJsonRowConstraint(RowConstraint* constraint, Arena* arena, TulmClient* tulmClnt,
                                StringRef* fields, unsigned nFields) {
  if (nFields == 0) {
    constraint->set_maxversions(1);
    return 0;
  }
  std::vector<MappedField> mapped;
  if (int err = MapFields(*this, arena, tulmClnt, fields, nFields, &mapped)) return err;
  constraint->set_maxversions(1);
  std::vector<unsigned> ids;
  for (const MappedField& m : mapped) ids.push_back(m.cfId);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (unsigned id : ids) {
    Qualifier* q = constraint->add_qualifiers();
    q->set_family(static_cast<int32_t>(id));
    for (const MappedField& m : mapped) {
      if (m.cfId == id) q->add_qualifiers(m.cfField, m.cfFieldSize);
    }
  }
  return 0;
}

// ---- Puts ---------------------------------------------------------------------------------------

namespace {

struct JsonPutCBCommonCtx;

// One submitted record.
struct JsonPutCBCtx {
  int putIndex = 0;
  JsonPutCBCommonCtx* jcc = nullptr;
  std::unique_ptr<VeskCPut> put;
};

// One put call. It lives on the heap, not in the caller's arena: the completion that reports the
// last record frees it before that report, so that the caller may free its arena in its callback.
struct JsonPutCBCommonCtx {
  JsonPutCBCommonCtx(cbJsonFunc cb, void* ctx, Arena* arena, unsigned numRecs)
      : userCB(cb), userCBCtx(ctx), userArena(arena), records(numRecs) {}

  cbJsonFunc userCB;
  void* userCBCtx;
  Arena* userArena;
  std::vector<JsonPutCBCtx> records;  // By record index; only the submitted ones have a put.
  int numPuts = 0;                    // Records that are to complete, set before the first goes.

  Mutex listLock;
  std::vector<int> errList GUARDED_BY(listLock);        // Statuses not yet delivered,
  std::vector<int> doneIndexList GUARDED_BY(listLock);  // and their records.
  int numDone GUARDED_BY(listLock) = 0;
};

// The pending statuses, in two arrays of the caller's arena.
struct Batch {
  int* errs = nullptr;
  int* idxs = nullptr;
  int n = 0;
};

Batch TakeBatch(JsonPutCBCommonCtx* jcc) REQUIRES(jcc->listLock) {
  Batch batch;
  batch.n = static_cast<int>(jcc->errList.size());
  batch.errs = NewStatuses(jcc->userArena, static_cast<unsigned>(batch.n));
  batch.idxs = NewStatuses(jcc->userArena, static_cast<unsigned>(batch.n));
  std::copy(jcc->errList.begin(), jcc->errList.end(), batch.errs);
  std::copy(jcc->doneIndexList.begin(), jcc->doneIndexList.end(), batch.idxs);
  jcc->errList.clear();
  jcc->doneIndexList.clear();
  return batch;
}

// Records `count` completions, of the records `indexes` with `status` each (or the one put's).
// Batches that are not the last are delivered under the lock, so that one call's callbacks never
// overlap. The last is delivered after the context is gone: the caller may free its arena then.
void CompleteRecords(JsonPutCBCommonCtx* jcc, const int* indexes, int count, int status) {
  Batch batch;
  bool last = false;
  {
    MutexLock lock(jcc->listLock);
    for (int k = 0; k < count; ++k) {
      jcc->doneIndexList.push_back(indexes[k]);
      jcc->errList.push_back(status);
      // A finished put's row is no longer the buffer's.
      jcc->records[static_cast<size_t>(indexes[k])].put.reset();
    }
    last = jcc->numDone + count == jcc->numPuts;
    if (last || jcc->errList.size() >= kStatusBatch) {
      batch = TakeBatch(jcc);
      if (!last) jcc->userCB(jcc->userCBCtx, batch.errs, batch.idxs, batch.n);
    }
    jcc->numDone += count;
  }
  if (!last) return;
  const cbJsonFunc cb = jcc->userCB;
  void* const cbCtx = jcc->userCBCtx;
  delete jcc;
  cb(cbCtx, batch.errs, batch.idxs, batch.n);
}

}  // namespace

void JsonPutCBImpl(int err, void* cbParam) {
  auto* record = static_cast<JsonPutCBCtx*>(cbParam);
  const int index = record->putIndex;
  CompleteRecords(record->jcc, &index, 1, err);
}

int Inode::jsonPut(Arena* arena, TulmClient* tulmClnt, JsonRecord** recs, unsigned numRecs,
                   cbJsonFunc cb, void* ctx) {
  auto* jcc = new JsonPutCBCommonCtx(cb, ctx, arena, numRecs);
  std::vector<ApiCommonPut*> puts;
  std::vector<int> submitted;  // The records of `puts`.
  std::vector<int> refused;    // Statuses of the records that failed before submission,
  std::vector<int> refusedIdx;
  for (unsigned i = 0; i < numRecs; ++i) {
    JsonRecord* rec = recs[i];
    PerCFRowCol** cols = nullptr;
    int numCols = 0;
    int err = 0;
    if (rec == nullptr || rec->document() == nullptr) {
      TRACE(ApiCommon, Err, "ERROR: Caller needs to provide a valid json record to encode.");
      err = kEinval;
    } else {
      err = JsonCoDec::encode(arena, this, rec, &cols, numCols);
      if (err == 0 && (cols == nullptr || numCols == 0)) err = kEinval;
    }
    std::unique_ptr<VeskCPut> put;
    if (err == 0) {
      const StringRef key = rec->rowkey();
      put = std::make_unique<VeskCPut>(kPutAsync, Bytes(key), key.size(), /*isJson=*/true);
      for (int c = 0; c < numCols && err == 0; ++c) {
        const PerCFRowCol* col = cols[c];
        if (col->cfRowCol.empty()) continue;
        const std::optional<std::string> name =
            GetFamilyName(*tulmClnt, static_cast<uint32_t>(col->cfid));
        // The family was dropped since the record was encoded: its part has nowhere to go.
        if (!name) {
          err = kEinval;
          break;
        }
        // The put refers to its family names until it completes; the arena outlives it.
        const StringRef copied = AllocAndCopy(arena, *name);
        put->addFamily(col->cfid, copied.data(), copied.size(), col->cfRowCol.data(),
                       static_cast<uint32_t>(col->cfRowCol.size()));
      }
      // A row without a family part would be passed over by the put buffers, never completing.
      if (err == 0 && put->getNumFamilies() == 0) err = kEinval;
    }
    if (err != 0) {
      TRACE(ApiCommon, Err, "ERROR %d during encoding @ %d. Ret col = %p, cfs=%d", err,
            static_cast<int>(i), static_cast<void*>(cols), numCols);
      refused.push_back(err);
      refusedIdx.push_back(static_cast<int>(i));
      continue;
    }
    JsonPutCBCtx& record = jcc->records[i];
    record.putIndex = static_cast<int>(i);
    record.jcc = jcc;
    put->setCallBackParam(&record);
    put->setCallBackMethod(&JsonPutCBImpl);
    puts.push_back(put.get());
    submitted.push_back(static_cast<int>(i));
    record.put = std::move(put);
  }
  {
    MutexLock lock(jcc->listLock);
    jcc->errList = std::move(refused);
    jcc->doneIndexList = std::move(refusedIdx);
  }
  jcc->numPuts = static_cast<int>(puts.size());
  if (puts.empty()) {
    // Nothing will complete: the refused records are reported now, and that ends the call.
    Batch batch;
    {
      MutexLock lock(jcc->listLock);
      batch = TakeBatch(jcc);
    }
    delete jcc;
    cb(ctx, batch.errs, batch.idxs, batch.n);
    return 0;
  }
  // One row at a time, so that a refusal tells which rows the buffers hold: those complete, and
  // the rest are reported here with the refusal.
  for (size_t k = 0; k < puts.size(); ++k) {
    std::vector<ApiCommonPut*> one = {puts[k]};
    if (const int err = apiCommonPutOrDelete(one, this, tulmClnt, /*shouldFlush=*/false,
                                             /*shouldBlock=*/false, /*isRowMut=*/false)) {
      TRACE(ApiCommon, Err, "ERROR %d during put submission", err);
      CompleteRecords(jcc, submitted.data() + k, static_cast<int>(puts.size() - k), err);
      return err;
    }
  }
  return 0;
}

// ---- Gets ---------------------------------------------------------------------------------------

int Inode::jsonGet(Arena* arena, TulmClient* tulmClnt, StringRef* ids, unsigned numIds,
                   StringRef* fields, unsigned nFields, int** errOutp, JsonRecord** jsonRecOut) {
  if (ArgumentsMissing(ids, errOutp)) return kEinval;
  int* statuses = NewStatuses(arena, numIds);
  for (unsigned k = 0; k < numIds; ++k) {
    if (jsonRecOut[k] != nullptr) {
      TRACE(ApiCommon, Err, "ERROR: Record should be NULL for %d in list - it is %p",
            static_cast<int>(k), static_cast<void*>(jsonRecOut[k]));
      return kEinval;
    }
  }
  const auto failAll = [&](int err) {
    std::fill(statuses, statuses + numIds, err);
    *errOutp = statuses;
    return err;
  };
  // The rows of another kind of table are not documents.
  if (!json()) {
    TRACE(ApiCommon, Err, "ERROR: Table %s does not hold documents", name().c_str());
    return failAll(kEinval);
  }
  std::vector<MappedField> mapped;
  if (int err = MapFields(*this, arena, tulmClnt, fields, nFields, &mapped)) return failAll(err);

  std::vector<std::unique_ptr<VeskCGet>> gets;
  std::vector<ApiCommonGet*> getList;
  for (unsigned i = 0; i < numIds; ++i) {
    auto get = std::make_unique<VeskCGet>(Bytes(ids[i]), ids[i].size());
    get->setNumVersions(1);
    for (const MappedField& m : mapped) {
      get->addColumn(m.cfName, m.cfNameSz, reinterpret_cast<const uint8_t*>(m.cfField),
                     m.cfFieldSize, /*cfIdValid=*/true, static_cast<int>(m.cfId));
    }
    std::vector<VeskCColumnFamily*>& families = get->rowConstraint().columnFamilies;
    std::sort(families.begin(), families.end(), sortColumnFamilyFunc);
    getList.push_back(get.get());
    gets.push_back(std::move(get));
  }
  if (gets.empty()) {
    *errOutp = statuses;
    return 0;
  }
  if (int err = apiCommonGet(getList, /*shouldFlush=*/false, this, tulmClnt, arena)) {
    ReleaseGets(gets);
    return failAll(err);
  }
  for (unsigned i = 0; i < numIds; ++i) {
    VeskCResult* result = gets[i]->getResult();
    if (result == nullptr) continue;
    StringRef row;
    result->getRowBuffer(row);
    if (row.empty()) continue;
    // The reply's arenas go at the end of this call: the record's document points into a copy.
    const StringRef copy = AllocAndCopy(arena, row);
    const int numFam = result->getNumFam();
    std::span<PerCFRowCol*> cols = NewArrayInArena<PerCFRowCol*>(arena, numFam);
    int err = 0;
    for (int f = 0; f < numFam; ++f) {
      const auto begin = static_cast<size_t>(result->getJsonCFOffset(f));
      const size_t end =
          f + 1 < numFam ? static_cast<size_t>(result->getJsonCFOffset(f + 1)) : copy.size();
      if (begin > end || end > copy.size()) {
        err = kEinval;
        break;
      }
      cols[f] = NewInArena<PerCFRowCol>(
          arena, PerCFRowCol{result->getCfId(f), StringRef(copy.data() + begin, end - begin)});
    }
    auto* record = NewInArena<JsonRecord>(arena, StringRef(ids[i].data(), ids[i].size()), arena,
                                          true, false, /*init=*/false);
    if (err == 0) err = JsonCoDec::decode(arena, this, cols.data(), numFam, record);
    if (err != 0) {
      TRACE(ApiCommon, Err, "ERROR: %d during decoding @ %d.", err, static_cast<int>(i));
      statuses[i] = err;
      continue;
    }
    jsonRecOut[i] = record;
  }
  *errOutp = statuses;
  ReleaseGets(gets);
  return 0;
}

int Inode::jsonGet(Arena* arena, TulmClient* tulmClnt, StringRef* ids, unsigned numIds,
                   int** errOut, JsonRecord** jsonRecOut) {
  return jsonGet(arena, tulmClnt, ids, numIds, nullptr, 0, errOut, jsonRecOut);
}

// ---- Deletes ------------------------------------------------------------------------------------

int Inode::jsonDelete(Arena* arena, TulmClient* tulmClnt, StringRef* ids, unsigned numIds,
                      int** errOutp) {
  if (ArgumentsMissing(ids, errOutp)) return kEinval;
  int* statuses = NewStatuses(arena, numIds);
  std::vector<std::unique_ptr<VeskCPut>> deletes;
  std::vector<ApiCommonPut*> puts;
  for (unsigned i = 0; i < numIds; ++i) {
    deletes.push_back(
        std::make_unique<VeskCPut>(kDeleteRowSync, Bytes(ids[i]), ids[i].size(), true));
    puts.push_back(deletes.back().get());
  }
  // The call returns once the flush that carries the deletes is done: then the rows are ours again.
  const int err = apiCommonPutOrDelete(puts, this, tulmClnt, /*shouldFlush=*/true,
                                       /*shouldBlock=*/true, /*isRowMut=*/false);
  if (err != 0) {
    TRACE(ApiCommon, Err, "ERROR: %d during delete.", err);
    std::fill(statuses, statuses + numIds, err);
  }
  *errOutp = statuses;
  return err;
}

// ---- Conditional mutations ----------------------------------------------------------------------

int Inode::jsonCheckAndPut(Arena* arena, TulmClient* tulmClnt, FilterMsg** filters,
                           JsonRecord** jsonRecs, unsigned numRecs, int** retErrorsp,
                           bool** putExecutedp) {
  return jsonCheckAndHelper(arena, tulmClnt, filters, jsonRecs, numRecs, retErrorsp, putExecutedp,
                            /*isDelete=*/false);
}

int Inode::jsonCheckAndDelete(Arena* arena, TulmClient* tulmClnt, FilterMsg** filters,
                              JsonRecord** jsonRecs, unsigned numRecs, int** retErrorsp,
                              bool** deleteExecutedp) {
  return jsonCheckAndHelper(arena, tulmClnt, filters, jsonRecs, numRecs, retErrorsp,
                            deleteExecutedp, /*isDelete=*/true);
}

int Inode::jsonCheckAndHelper(Arena* arena, TulmClient* tulmClnt, FilterMsg** filters,
                              JsonRecord** jsonRecs, unsigned numRecs, int** retErrorsp,
                              bool** opExecutedp, bool isDelete) {
  int* statuses = NewStatuses(arena, numRecs);
  bool* executed = NewArrayInArena<bool>(arena, numRecs).data();
  int result = 0;
  for (unsigned i = 0; i < numRecs; ++i) {
    JsonRecord* rec = jsonRecs != nullptr ? jsonRecs[i] : nullptr;
    if (rec == nullptr || rec->document() == nullptr) {
      TRACE(ApiCommon, Err, "ERROR: Caller needs to provide a valid json record to encode.");
      TRACE(ApiCommon, Err, "ERROR %d during encoding @ %d. Ret col = %p", kEinval,
            static_cast<int>(i), static_cast<const void*>(nullptr));
      statuses[i] = result = kEinval;
      continue;
    }
    PerCFRowCol** cols = nullptr;
    int numCols = 0;
    int err = JsonCoDec::encode(arena, this, rec, &cols, numCols);
    if (err != 0 || cols == nullptr) {
      TRACE(ApiCommon, Err, "ERROR %d during encoding @ %d. Ret col = %p", err, static_cast<int>(i),
            static_cast<void*>(cols));
      statuses[i] = result = err != 0 ? err : kEinval;
      continue;
    }
    StringRef cond;
    const FilterMsg* filter = filters != nullptr ? filters[i] : nullptr;
    if (filter != nullptr && filter->ByteSizeLong() != 0) {
      const size_t size = filter->ByteSizeLong();
      char* buffer = arena->Allocate(size);
      if (!filter->SerializeToArray(buffer, static_cast<int>(size))) {
        statuses[i] = result = kEinval;
        TRACE(ApiCommon, Err, "ERROR during serialization of filter @ %d.", static_cast<int>(i));
        continue;
      }
      cond = StringRef(buffer, size);
    }
    std::vector<StringRef> buffers;
    std::vector<int> familyIds;
    RowConstraint constraint;
    for (int c = 0; c < numCols; ++c) {
      if (cols[c]->cfRowCol.empty()) continue;
      buffers.push_back(cols[c]->cfRowCol);
      familyIds.push_back(cols[c]->cfid);
      constraint.add_qualifiers()->set_family(cols[c]->cfid);
    }
    const size_t serSize = constraint.ByteSizeLong();
    auto* serConstraint = reinterpret_cast<uint8_t*>(arena->Allocate(serSize));
    if (serSize > 0) constraint.SerializeToArray(serConstraint, static_cast<int>(serSize));
    StringRef key = rec->rowkey();
    VeskCUpdateAndGet uag(1);
    err = apiCommonUpdateAndGetRPC(&uag, this, tulmClnt, /*shouldFlush=*/true, &key, buffers.data(),
                                   familyIds.data(), static_cast<int>(buffers.size()),
                                   serConstraint, static_cast<int>(serSize), cond, isDelete,
                                   /*isMutationRecord=*/false);
    result = err;
    if (err != 0) {
      statuses[i] = err;
      continue;
    }
    statuses[i] = uag.getUpdateStatus();
    executed[i] = uag.getConditionStatus() == 0;
  }
  *retErrorsp = statuses;
  *opExecutedp = executed;
  return result;
}

// ---- Scans --------------------------------------------------------------------------------------

int DecodeJsonRow(const ScannedRow& row, Inode* table, Arena* arena, JsonRecord** record) {
  const StringRef copy = AllocAndCopy(arena, StringRef(row.data, row.keyLength + row.rowLength));
  std::span<PerCFRowCol*> cols = NewArrayInArena<PerCFRowCol*>(arena, row.families);
  size_t offset = row.keyLength;
  for (int32_t f = 0; f < row.families; ++f) {
    const auto length = static_cast<size_t>(static_cast<uint32_t>(row.fLengths[f]));
    if (length > copy.size() - offset) return kEinval;
    cols[f] = NewInArena<PerCFRowCol>(
        arena, PerCFRowCol{row.fIds[f], StringRef(copy.data() + offset, length)});
    offset += length;
  }
  auto* decoded = NewInArena<JsonRecord>(arena, StringRef(copy.data(), row.keyLength), arena, true,
                                         false, /*init=*/false);
  if (int err = JsonCoDec::decode(arena, table, cols.data(), row.families, decoded)) return err;
  *record = decoded;
  return 0;
}

JsonRecord* Scanner::jsonScanNext(Arena* arena) {
  const Step step(*this);
  if (step.refused()) {
    TRACE(ApiCommon, Err, "Rows of scanner %p are being taken on another thread",
          static_cast<void*>(this));
    return nullptr;
  }
  ScannedRow row;
  int retRows = 0;
  if (const int err = Next(1, &row, &retRows)) {
    TRACE(ApiCommon, Err, "Scanner failed to get a row - error = %d", err);
    return nullptr;
  }
  if (retRows == 0) return nullptr;
  JsonRecord* record = nullptr;
  if (DecodeJsonRow(row, inode(), arena, &record) != 0) {
    TRACE(ApiCommon, Err, "ERROR: Decode failed during scan of key %s",
          StringRef(row.data, row.keyLength));
    return nullptr;
  }
  return record;
}

}  // namespace vesk::fs
