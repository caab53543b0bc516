/*
 * Holds the cells of mutations, read constraints and results, and hands them out through
 * VeskCCell. A constraint finds or makes a family by name, and the family collects key-values that
 * either own their bytes or point at the caller's. Family ids must be set before a constraint is
 * encoded or families are sorted, because both go through the checked id getter. Result rows can
 * instead use a family that keeps only offsets into one row buffer. Whether bytes are freed
 * follows the copy flag of the object holding them, so that flag must match how the pointers were
 * obtained.
 */
#include "table/c_row_cells.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/stable_sort.h"
#include "dbserver.pb.h"
#include "table/family_columns.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kErrNotFound = 2;     // ENOENT
constexpr int kErrOutOfRange = 34;  // ERANGE

const uint8_t* Bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }
const char* Chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Two empty ranges are equal whatever their pointers, so a null qualifier of length 0 matches an
// empty one. Testing the length first also keeps null pointers away from memcmp.
bool SameBytes(const void* a, size_t aLen, const void* b, size_t bLen) {
  return aLen == bLen && (aLen == 0 || std::memcmp(a, b, aLen) == 0);
}

// Replaces an owned array with a copy of new bytes, or points at them.
template <typename T>
void Store(bool copy, const T*& field, size_t& fieldLen, const T* bytes, size_t len) {
  if (copy) {
    // The old array goes before the copy is made, so `bytes` must not point into the field being
    // replaced.
    delete[] field;
    field = reinterpret_cast<const T*>(
        duplicateBuffer(Bytes(reinterpret_cast<const char*>(bytes)), len, 0));
  } else {
    field = bytes;
  }
  fieldLen = len;
}

}  // namespace

char* duplicateBuffer(const uint8_t* buf, size_t needLen, size_t startOffset) {
  if (buf == nullptr || startOffset > needLen) return nullptr;
  char* copy = new char[needLen];
  // A non-null buffer of length 0 still yields a non-null array, which keeps an empty value
  // distinct from none.
  if (needLen > 0) std::memcpy(copy, buf + startOffset, needLen);
  return copy;
}

char* duplicateString(const char* str, size_t len) {
  if (str == nullptr) return nullptr;
  char* copy = new char[len + 1];
  std::memcpy(copy, str, len);
  copy[len] = '\0';
  return copy;
}

// ---- SharedStringRef ----------------------------------------------------------------------------

SharedStringRef::~SharedStringRef() {
  if (stringCopied_ || freeStringOnDestroy_) delete[] str_.data();
}

// The count must already be above 0: a name whose count has reached 0 is being deleted and cannot
// be revived. The first reference therefore comes from ref0().
void SharedStringRef::ref() { VESK_CHECK(refCount_.fetch_add(1, std::memory_order_relaxed) != 0); }

void SharedStringRef::unRef() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  // Acquire-release ordering makes the other holders' earlier accesses happen before the delete.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---- VeskColumnFamily ---------------------------------------------------------------------------

VeskColumnFamily::~VeskColumnFamily() {
  // Only the shared reference is given back; a direct name belongs to whoever supplied it.
  if (familyRef != nullptr) familyRef->unRef();
  familyRef = nullptr;
  family = nullptr;
  familyLength = 0;
}

void VeskColumnFamily::setFamily(SharedStringRef* name) {
  // A direct name takes precedence in getFamily(), so a shared name set beside it would stay
  // hidden.
  VESK_CHECK(family == nullptr);
  // Taking the new reference before dropping the old one keeps the name alive when the same object
  // is set again.
  name->ref();
  if (familyRef != nullptr) familyRef->unRef();
  familyRef = name;
}

const char* VeskColumnFamily::getFamily() const {
  if (family != nullptr) return family;
  return familyRef != nullptr ? familyRef->getStr()->data() : nullptr;
}

size_t VeskColumnFamily::getFamilyLen() const {
  if (family != nullptr) return familyLength;
  return familyRef != nullptr ? familyRef->getStr()->size() : 0;
}

bool VeskColumnFamily::compareFamily(const char* name, size_t len) const {
  return SameBytes(getFamily(), getFamilyLen(), name, len);
}

int VeskColumnFamily::getFamilyId() const {
  // Id 0 means not resolved yet, and the check stops such a family from being encoded or sorted.
  VESK_CHECK(id != 0);
  return id;
}

void VeskColumnFamily::fillFamily(VeskCCell* cell) const {
  cell->setFamily(getFamily(), getFamilyLen());
  // Copies the raw id rather than calling getFamilyId(), so a family without a resolved id can
  // still fill a cell, which then carries 0.
  cell->setFamilyId(id);
}

// ---- VeskCKeyValue ------------------------------------------------------------------------------

VeskCKeyValue::VeskCKeyValue(const uint8_t* q, size_t qualLen, bool copyValue)
    : qualLength(qualLen), copyValue(copyValue) {
  qualifier = copyValue ? Bytes(duplicateBuffer(q, qualLen, 0)) : q;
}

VeskCKeyValue::VeskCKeyValue(const VeskCKeyValue& other, bool makeCopy)
    : qualifier(Bytes(duplicateBuffer(other.qualifier, other.qualLength, 0))),
      qualLength(other.qualLength),
      copyValue(makeCopy) {
  // The qualifier is duplicated in every case, but the destructor frees it only under `copyValue`;
  // a false flag would leak it.
  VESK_CHECK(makeCopy == true);
}

VeskCKeyValue::~VeskCKeyValue() {
  if (copyValue) {
    delete[] qualifier;
    delete[] value;
  }
}

void VeskCKeyValue::updateValue(const std::string& v) {
  // Store frees the old value here, which is allowed only if this cell owns it and not the caller.
  VESK_CHECK(copyValue == true);
  Store(true, value, valLength, Bytes(v.data()), v.size());
}

void VeskCKeyValue::setValue(const uint8_t* v, size_t len) {
  Store(copyValue, value, valLength, v, len);
}

// ---- VeskCColumnFamily --------------------------------------------------------------------------

VeskCColumnFamily::~VeskCColumnFamily() {
  for (VeskCKeyValue* kv : kvs) delete kv;
}

int VeskCColumnFamily::getCellAt(uint32_t index, VeskCCell* cell) {
  if (index >= kvs.size()) {
    TRACE(LibHdfsApi, Err, "Invalid index %d, only %d cells present", index, kvs.size());
    return kErrOutOfRange;
  }
  const VeskCKeyValue& kv = *kvs[index];
  fillFamily(cell);
  cell->setQualifier(kv.qualifier, kv.qualLength);
  // A counter's amount lives in `longValue`, not in `value`. The cell receives its 8 bytes in the
  // machine's own byte order, and a cell that does not copy then points into this key-value.
  if (kv.longValueSet) {
    cell->setValue(reinterpret_cast<const uint8_t*>(&kv.longValue), sizeof(kv.longValue));
  } else {
    cell->setValue(kv.value, kv.valLength);
  }
  cell->setTs(kv.ts);
  return 0;
}

int VeskCColumnFamily::getCell(const uint8_t* q, size_t qualLen, VeskCCell* cell) {
  for (uint32_t i = 0; i < kvs.size(); ++i) {
    if (SameBytes(kvs[i]->qualifier, kvs[i]->qualLength, q, qualLen)) return getCellAt(i, cell);
  }
  return kErrNotFound;
}

void VeskCColumnFamily::addColumn(const uint8_t* q, size_t qualLen) {
  // A read names each qualifier once, so a repeat is dropped. addKeyValue() keeps repeats, since a
  // mutation may hold several cells of one column.
  for (const VeskCKeyValue* kv : kvs) {
    if (SameBytes(kv->qualifier, kv->qualLength, q, qualLen)) return;
  }
  kvs.push_back(new VeskCKeyValue(q, qualLen, copyValues));
}

VeskCKeyValue* VeskCColumnFamily::addKeyValue(const uint8_t* q, size_t qualLen, const uint8_t* v,
                                              size_t valLen, int64_t ts) {
  auto* kv = new VeskCKeyValue(q, qualLen, copyValues);
  kv->setValue(v, valLen);
  kv->ts = ts;
  kvs.push_back(kv);
  return kv;
}

VeskCKeyValue* VeskCColumnFamily::getKeyValue(uint32_t index) {
  VESK_CHECK(index < getCellCount());
  return kvs[index];
}

size_t VeskCColumnFamily::getQualLength(int index) {
  // The cast makes a negative index fail as well: -1 becomes 4294967295.
  VESK_CHECK((uint32_t)index < kvs.size());
  return kvs[index]->qualLength;
}

size_t VeskCColumnFamily::getValLength(int index) {
  VESK_CHECK((uint32_t)index < kvs.size());
  return kvs[index]->valLength;
}

void VeskCColumnFamily::preparePutRequest() {
  // Equal cells keep the order they were added in.
  StableSort(kvs, sortKeyValueFunc);
  // The marks rely on the sort having put equal qualifiers side by side. Cells a@5, b@7 and a@9
  // become a@9, a@5, b@7: firstCell is true, false, true and lastCell is false, true, true. Cells
  // added later need another call, as their marks both start out true.
  for (size_t i = 0; i < kvs.size(); ++i) {
    const auto sameAs = [&](size_t j) {
      return SameBytes(kvs[i]->qualifier, kvs[i]->qualLength, kvs[j]->qualifier,
                       kvs[j]->qualLength);
    };
    kvs[i]->firstCell = i == 0 || !sameAs(i - 1);
    kvs[i]->lastCell = i + 1 == kvs.size() || !sameAs(i + 1);
  }
}

void VeskCColumnFamily::debugPrint() {
  if (!TRACE_ENABLED(LibHdfsApi, Debug)) return;
  const char* name = getFamily();
  TRACE(LibHdfsApi, Debug, "ColumnFamily: Id: %lld, Name: %s", id,
        name != nullptr ? StringRef(name, getFamilyLen()) : StringRef("(nil)"));
  for (const VeskCKeyValue* kv : kvs) {
    const auto text = [](const uint8_t* p, size_t len) {
      return p != nullptr ? StringRef(Chars(p), len) : StringRef("(nil)");
    };
    TRACE(LibHdfsApi, Debug, "  KV: Column: %s, Value: %s", text(kv->qualifier, kv->qualLength),
          text(kv->value, kv->valLength));
  }
}

// ---- VeskCRowcolColumnFamily --------------------------------------------------------------------

VeskCRowcolColumnFamily::VeskCRowcolColumnFamily(const uint8_t* rowBuffer, uint32_t numCells)
    : rowBuffer(rowBuffer), numCells(numCells) {
  // The five arrays share one allocation, the times first for their alignment: a scan makes one
  // family a row.
  auto* block = new std::byte[size_t{numCells} * (sizeof(int64_t) + 4 * sizeof(uint32_t))];
  // With 3 cells the block has 3 * (8 + 16) = 72 bytes: times at 0, then colOff at 24, colLen at
  // 36, valOff at 48 and valLen at 60. The contents start uninitialised and are filled by
  // addOffset().
  ts = reinterpret_cast<int64_t*>(block);
  auto* offsets = reinterpret_cast<uint32_t*>(ts + numCells);
  colOff = offsets;
  colLen = offsets + numCells;
  valOff = offsets + 2 * size_t{numCells};
  valLen = offsets + 3 * size_t{numCells};
}

// `ts` is the start of the shared block, so this one delete releases all five arrays.
VeskCRowcolColumnFamily::~VeskCRowcolColumnFamily() { delete[] reinterpret_cast<std::byte*>(ts); }

void VeskCRowcolColumnFamily::addOffset(uint32_t cOff, uint32_t cLen, uint32_t vOff, uint32_t vLen,
                                        int64_t t) {
  // Writing past `numCells` would run into the next array of the block. Lookups go by `numCells`
  // and not `curIndex`, so all the cells must be added before any is read.
  VESK_CHECK(curIndex < numCells);
  colOff[curIndex] = cOff;
  colLen[curIndex] = cLen;
  valOff[curIndex] = vOff;
  valLen[curIndex] = vLen;
  ts[curIndex] = t;
  ++curIndex;
}

int VeskCRowcolColumnFamily::getCellAt(uint32_t index, VeskCCell* cell) {
  if (index >= numCells) {
    TRACE(LibHdfsApi, Err, "Invalid index %d, only %d cells present", index, numCells);
    return kErrOutOfRange;
  }
  fillFamily(cell);
  // The cell gets pointers into the row buffer, so unless it copies, it is valid only while that
  // buffer lives.
  cell->setQualifier(rowBuffer + colOff[index], colLen[index]);
  cell->setValue(rowBuffer + valOff[index], valLen[index]);
  cell->setTs(ts[index]);
  return 0;
}

int VeskCRowcolColumnFamily::getCell(const uint8_t* q, size_t qualLen, VeskCCell* cell) {
  for (uint32_t i = 0; i < numCells; ++i) {
    if (SameBytes(rowBuffer + colOff[i], colLen[i], q, qualLen)) return getCellAt(i, cell);
  }
  return kErrNotFound;
}

// ---- VeskCCell ----------------------------------------------------------------------------------

VeskCCell::~VeskCCell() {
  if (doesCopyMem) {
    delete[] row;
    delete[] family;
    delete[] qualifier;
    delete[] value;
  }
}

void VeskCCell::setRow(const uint8_t* r, size_t len) { Store(doesCopyMem, row, rowLen, r, len); }

void VeskCCell::setFamily(const char* f, size_t len) {
  if (doesCopyMem) {
    delete[] family;
    // Unlike the other fields, a copied family name gets a trailing NUL, which `familyLen` does
    // not count.
    family = duplicateString(f, len);
  } else {
    family = f;
  }
  familyLen = len;
}

void VeskCCell::setQualifier(const uint8_t* q, size_t len) {
  Store(doesCopyMem, qualifier, qualLen, q, len);
}

void VeskCCell::setValue(const uint8_t* v, size_t len) {
  Store(doesCopyMem, value, valLen, v, len);
}

// ---- VeskCRowConstraint -------------------------------------------------------------------------

VeskCRowConstraint::~VeskCRowConstraint() {
  for (VeskCColumnFamily* family : columnFamilies) delete family;
}

void VeskCRowConstraint::encodeRowConstraintMsg(RowConstraint* msg, bool, bool) {
  // Limits that were never set are left out of the message instead of being sent as their sentinel
  // values.
  if (setMaxVersions) msg->set_maxversions(numVersions);
  if (minStamp != kNoMinStamp) msg->set_mintimestamp(minStamp);
  if (maxStamp != kNoMaxStamp) msg->set_maxtimestamp(maxStamp);
  for (VeskCColumnFamily* family : columnFamilies) {
    Qualifier* q = msg->add_qualifiers();
    q->set_family(family->getFamilyId());
    // A family without key-values adds a Qualifier holding just its id, which asks for the whole
    // family.
    for (const VeskCKeyValue* kv : family->kvs) {
      q->add_qualifiers(Chars(kv->qualifier), kv->qualLength);
    }
  }
}

VeskCColumnFamily* VeskCRowConstraint::findFamily(const char* family, size_t familyLen) {
  for (VeskCColumnFamily* f : columnFamilies) {
    if (f->compareFamily(family, familyLen)) return f;
  }
  return nullptr;
}

VeskCColumnFamily* VeskCRowConstraint::findOrAddFamily(const char* family, size_t familyLen) {
  if (VeskCColumnFamily* f = findFamily(family, familyLen)) return f;
  // The new family points at the caller's name, qualifiers and values, so those bytes must outlive
  // this constraint, which owns only the family object.
  auto* f = new VeskCColumnFamily(/*copyValues=*/false);
  f->setFamily(family, familyLen);
  columnFamilies.push_back(f);
  return f;
}

void VeskCRowConstraint::addColumn(const char* family, size_t familyLen, const uint8_t* qualifier,
                                   size_t qualLen, bool cfIdValid, int cfId, const char* data,
                                   uint32_t size) {
  VeskCColumnFamily* f = findOrAddFamily(family, familyLen);
  // An empty qualifier names the column of that name; only none stands for the whole family.
  if (qualifier != nullptr) f->addColumn(qualifier, qualLen);
  if (cfIdValid) {
    f->setFamilyId(cfId);
    f->jsonData = data;
    f->jsonSize = size;
  }
}

VeskCKeyValue* VeskCRowConstraint::addCell(const VeskCCell* cell) {
  VeskCColumnFamily* f = findOrAddFamily(cell->getFamily(), cell->getFamilyLen());
  return f->addKeyValue(cell->getQualifier(), cell->getQualLen(), cell->getValue(),
                        cell->getValLen(), cell->getTs());
}

VeskCKeyValue* VeskCRowConstraint::addCell(const VeskCCell* cell, int64_t amount) {
  VeskCColumnFamily* f = findOrAddFamily(cell->getFamily(), cell->getFamilyLen());
  // No value bytes are stored; the flag set below tells readers of the cell to take the amount
  // instead.
  VeskCKeyValue* kv =
      f->addKeyValue(cell->getQualifier(), cell->getQualLen(), nullptr, 0, cell->getTs());
  kv->longValue = amount;
  kv->longValueSet = true;
  return kv;
}

void VeskCRowConstraint::setTimeStamp(int64_t ts) {
  minStamp = ts;
  // The upper bound is exclusive: time 100 gives [100, 101). Adding 1 to the largest time would
  // overflow, so that bound stays at kNoMaxStamp, which the encoder omits.
  maxStamp = ts == kNoMaxStamp ? kNoMaxStamp : ts + 1;
}

int VeskCRowConstraint::getNumColumns() const {
  int n = 0;
  // A family asked for as a whole has no cells and adds 0 here.
  for (VeskCColumnFamily* f : columnFamilies) n += static_cast<int>(f->getCellCount());
  return n;
}

VeskCColumnFamily* VeskCRowConstraint::getColumnFamily(uint32_t index) {
  VESK_CHECK(index < static_cast<uint32_t>(getNumColumnFamilies()));
  return columnFamilies[index];
}

void VeskCRowConstraint::debugPrint() {
  TRACE(LibHdfsApi, Debug, "RowConstraint: families %d, versions %d, time [%lld, %lld)",
        columnFamilies.size(), numVersions, minStamp, maxStamp);
  for (VeskCColumnFamily* f : columnFamilies) f->debugPrint();
}

// ---- Orders -------------------------------------------------------------------------------------

bool sortKeyValueFunc(const VeskCKeyValue* a, const VeskCKeyValue* b) {
  return CellGoesBefore(StringRef(Chars(a->qualifier), a->qualLength), a->ts,
                        StringRef(Chars(b->qualifier), b->qualLength), b->ts);
}

bool sortColumnFamilyFunc(const VeskCColumnFamily* a, const VeskCColumnFamily* b) {
  // Both ids go through the checked getter, so resolve every family before sorting.
  return a->getFamilyId() < b->getFamilyId();
}

}  // namespace vesk::fs
