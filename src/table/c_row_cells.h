// The families and cells that the C row objects are built from: the cells of a mutation, the
// columns a read asks for, and the cells of a result, with the record through which a cell leaves a
// result.
//
// None of these objects locks: one thread uses each at a time. Only SharedStringRef is shared
// between threads (a scan's name table and the results it has handed out), through an atomic count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "table/row_interfaces.h"

namespace vesk::fs {

class VeskCCell;

// A new[] array of `needLen` bytes copied from `buf` + `startOffset`; null for a null `buf` or an
// offset beyond `needLen`.
char* duplicateBuffer(const uint8_t* buf, size_t needLen, size_t startOffset = 0);
// A new[] copy of `len` bytes with a NUL byte after them; null for null.
char* duplicateString(const char* str, size_t len);

// A family name that many results of one scan share. The creator takes the first reference with
// ref0(); the holder whose unRef brings the count to 0 deletes the object (and the bytes when they
// are owned).
class SharedStringRef {
 public:
  // `stringCopied` or `freeStringOnDestroy`: the bytes are a new[] array freed with the object.
  SharedStringRef(StringRef str, bool stringCopied, bool freeStringOnDestroy)
      : str_(str), stringCopied_(stringCopied), freeStringOnDestroy_(freeStringOnDestroy) {}
  SharedStringRef(const SharedStringRef&) = delete;
  SharedStringRef& operator=(const SharedStringRef&) = delete;

  // The creator's first reference.
  void ref0() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // A further reference, only ever taken from a live name.
  void ref();
  void unRef();
  const StringRef* getStr() const { return &str_; }
  uint32_t refCount() const { return refCount_.load(std::memory_order_relaxed); }

 private:
  ~SharedStringRef();

  StringRef str_;
  std::atomic<uint32_t> refCount_{0};
  bool stringCopied_;
  bool freeStringOnDestroy_;
};

// The table and namespace a C operation names: the caller's bytes, referenced and not copied.
class VeskCTableNames {
 public:
  void setTable(const char* name, size_t len) {
    tableName = name;
    tableLen = len;
  }
  void setNameSpace(const char* name, size_t len) {
    nsName = name;
    nsLen = len;
  }
  const char* getTableName() const { return tableName; }
  size_t getTableNameLen() const { return tableLen; }
  const char* getNameSpace() const { return nsName; }
  size_t getNameSpaceLen() const { return nsLen; }

 protected:
  const char* tableName = nullptr;
  size_t tableLen = 0;
  const char* nsName = nullptr;
  size_t nsLen = 0;
};

// A column family of a row object: named directly (`family`, not owned) or through a shared name
// (one reference held), and known by its id once resolved.
class VeskColumnFamily {
 public:
  VeskColumnFamily() = default;
  VeskColumnFamily(const VeskColumnFamily&) = delete;
  VeskColumnFamily& operator=(const VeskColumnFamily&) = delete;
  virtual ~VeskColumnFamily();

  virtual uint32_t getCellCount() = 0;
  // 0, or 34 (ERANGE) for an index not below the count; `cell` is then unchanged.
  virtual int getCellAt(uint32_t index, VeskCCell* cell) = 0;
  // The first cell with this qualifier: 0, or 2 (ENOENT).
  virtual int getCell(const uint8_t* qualifier, size_t qualLen, VeskCCell* cell) = 0;

  // Only on a family without a direct name; takes a reference.
  void setFamily(SharedStringRef* name);
  void setFamily(const char* name, size_t len) {
    family = name;
    familyLength = len;
  }
  // The direct name, else the shared one; null when it has none.
  const char* getFamily() const;
  size_t getFamilyLen() const;
  bool compareFamily(const char* name, size_t len) const;
  void setFamilyId(int familyId) { id = familyId; }
  // A resolved id.
  int getFamilyId() const;
  // The id as it is, 0 when not resolved.
  int rawFamilyId() const { return id; }

 protected:
  // Fills the family fields of `cell`.
  void fillFamily(VeskCCell* cell) const;

  const char* family = nullptr;
  size_t familyLength = 0;
  int32_t id = 0;
  SharedStringRef* familyRef = nullptr;
};

// One cell of a mutation, a column of a read constraint, or a cell of a get or append result.
class VeskCKeyValue final : public ApiCommonKeyValue {
 public:
  // `copyValue`: the qualifier (and later value) are owned copies.
  VeskCKeyValue(const uint8_t* qualifier, size_t qualLen, bool copyValue);
  // A cell with a copy of `other`'s qualifier and no value; `makeCopy` must be true.
  VeskCKeyValue(const VeskCKeyValue& other, bool makeCopy);
  ~VeskCKeyValue() override;
  VeskCKeyValue(const VeskCKeyValue&) = delete;
  VeskCKeyValue& operator=(const VeskCKeyValue&) = delete;

  // Only for a cell that owns its bytes.
  void updateValue(const std::string& v) override;
  // Points at, or copies, `len` bytes.
  void setValue(const uint8_t* v, size_t len);

  const uint8_t* qualifier = nullptr;
  size_t qualLength = 0;
  const uint8_t* value = nullptr;
  size_t valLength = 0;
  int64_t longValue = 0;
  bool longValueSet = false;
  int64_t ts = 0;
  bool firstCell = true;
  bool lastCell = true;
  bool deleteColumn = false;
  bool copyValue;
};

// A family whose cells are objects: mutations, read constraints, append and increment results;
// also a JSON get's families, which hold no cells.
class VeskCColumnFamily final : public VeskColumnFamily {
 public:
  explicit VeskCColumnFamily(bool copyValues) : copyValues(copyValues) {}
  ~VeskCColumnFamily() override;

  uint32_t getCellCount() override { return static_cast<uint32_t>(kvs.size()); }
  int getCellAt(uint32_t index, VeskCCell* cell) override;
  int getCell(const uint8_t* qualifier, size_t qualLen, VeskCCell* cell) override;

  // A column to read: once per qualifier.
  void addColumn(const uint8_t* qualifier, size_t qualLen);
  // A new cell, copying or pointing at the bytes as the family does; appended in call order.
  VeskCKeyValue* addKeyValue(const uint8_t* qualifier, size_t qualLen, const uint8_t* value,
                             size_t valLen, int64_t ts);
  VeskCKeyValue* getKeyValue(uint32_t index);
  size_t getQualLength(int index);
  size_t getValLength(int index);
  // Sorts the cells (qualifier bytes, then newest first; equal cells keep their order) and marks
  // the first and last cell of each run of one qualifier, which the row encoder writes as one
  // column.
  void preparePutRequest();
  void debugPrint();

  std::vector<VeskCKeyValue*> kvs;
  bool copyValues;
  int32_t jsonOffset = -1;
  const char* jsonData = nullptr;
  uint32_t jsonSize = 0;
};

// A family of a scanned or gotten row: five arrays of offsets, lengths and times into the row's one
// copy, which its result owns. Nothing is copied per cell.
class VeskCRowcolColumnFamily final : public VeskColumnFamily {
 public:
  VeskCRowcolColumnFamily(const uint8_t* rowBuffer, uint32_t numCells);
  ~VeskCRowcolColumnFamily() override;

  uint32_t getCellCount() override { return numCells; }
  int getCellAt(uint32_t index, VeskCCell* cell) override;
  int getCell(const uint8_t* qualifier, size_t qualLen, VeskCCell* cell) override;

  void addOffset(uint32_t colOff, uint32_t colLen, uint32_t valOff, uint32_t valLen, int64_t ts);

 private:
  const uint8_t* rowBuffer;
  uint32_t* colOff;
  uint32_t* colLen;
  uint32_t* valOff;
  uint32_t* valLen;
  int64_t* ts;
  uint32_t numCells;
  uint32_t curIndex = 0;
};

// The cell record of the C API. With `doesCopyMem` it owns its row, family, qualifier and value
// (new[] arrays, freed before they are replaced); otherwise they point into the object that filled
// it and stay valid only as long as that object.
class VeskCCell {
 public:
  explicit VeskCCell(bool doesCopyMem = false) : doesCopyMem(doesCopyMem) {}
  ~VeskCCell();
  VeskCCell(const VeskCCell&) = delete;
  VeskCCell& operator=(const VeskCCell&) = delete;

  // Each points at, or under doesCopyMem copies, the bytes given.
  void setRow(const uint8_t* r, size_t len);
  void setFamily(const char* f, size_t len);
  void setQualifier(const uint8_t* q, size_t len);
  void setValue(const uint8_t* v, size_t len);
  void setFamilyId(int32_t i) { familyId = i; }
  void setTs(int64_t t) { ts = t; }

  const uint8_t* getRow() const { return row; }
  size_t getRowLen() const { return rowLen; }
  const char* getFamily() const { return family; }
  size_t getFamilyLen() const { return familyLen; }
  const uint8_t* getQualifier() const { return qualifier; }
  size_t getQualLen() const { return qualLen; }
  const uint8_t* getValue() const { return value; }
  size_t getValLen() const { return valLen; }
  int32_t getFamilyId() const { return familyId; }
  int64_t getTs() const { return ts; }
  bool getDoesCopyMem() const { return doesCopyMem; }

 private:
  const uint8_t* row = nullptr;
  size_t rowLen = 0;
  const char* family = nullptr;
  size_t familyLen = 0;
  const uint8_t* qualifier = nullptr;
  size_t qualLen = 0;
  const uint8_t* value = nullptr;
  size_t valLen = 0;
  int32_t familyId = 0;
  int64_t ts = 0;
  bool doesCopyMem;
};

// The families and cells of a mutation, or the families, qualifiers, time range and versions of a
// read. Owns its families.
class VeskCRowConstraint final : public ApiCommonRowConstraint {
 public:
  static constexpr int64_t kNoMinStamp = -9223372036854775807LL;
  static constexpr int64_t kNoMaxStamp = 9223372036854775807LL;

  // A mutation's: no version limit. A read's: one version.
  explicit VeskCRowConstraint(bool setMaxVersions, int32_t numVersions = 1)
      : ApiCommonRowConstraint(setMaxVersions), numVersions(numVersions) {}
  ~VeskCRowConstraint() override;
  VeskCRowConstraint(const VeskCRowConstraint&) = delete;
  VeskCRowConstraint& operator=(const VeskCRowConstraint&) = delete;

  // Versions, time range and one Qualifier for each family (ids must be resolved).
  void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isStream) override;

  // Asks for a family, and for a qualifier of it when one is given; with `cfIdValid` also sets its
  // id and its encoded document part.
  void addColumn(const char* family, size_t familyLen, const uint8_t* qualifier, size_t qualLen,
                 bool cfIdValid, int cfId, const char* data, uint32_t size);
  // A cell with a value (puts, appends), pointing at the cell's bytes.
  VeskCKeyValue* addCell(const VeskCCell* cell);
  // A counter cell: its qualifier and the amount.
  VeskCKeyValue* addCell(const VeskCCell* cell, int64_t amount);
  // The family of this name, made (not copying the name) when there is none.
  VeskCColumnFamily* findOrAddFamily(const char* family, size_t familyLen);
  VeskCColumnFamily* findFamily(const char* family, size_t familyLen);

  void setNumVersions(int n) {
    numVersions = n;
    setMaxVersions = true;
  }
  // Only the cells of this time. The range ends at the largest time, which has no successor.
  void setTimeStamp(int64_t ts);
  void setTimeRange(int64_t min, int64_t max) {
    minStamp = min;
    maxStamp = max;
  }
  int64_t getMinStamp() const { return minStamp; }
  int64_t getMaxStamp() const { return maxStamp; }
  int32_t getNumVersions() const { return numVersions; }
  int getNumColumns() const;
  int getNumColumnFamilies() const { return static_cast<int>(columnFamilies.size()); }
  VeskCColumnFamily* getColumnFamily(uint32_t index);
  void debugPrint();

  std::vector<VeskCColumnFamily*> columnFamilies;

 private:
  int64_t minStamp = kNoMinStamp;
  int64_t maxStamp = kNoMaxStamp;
  int32_t numVersions;
};

// Qualifier bytes as unsigned, a prefix first, then the newer time first.
bool sortKeyValueFunc(const VeskCKeyValue* a, const VeskCKeyValue* b);
// Ascending family id; both resolved.
bool sortColumnFamilyFunc(const VeskCColumnFamily* a, const VeskCColumnFamily* b);

}  // namespace vesk::fs
