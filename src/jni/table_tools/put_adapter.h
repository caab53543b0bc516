// A Java row mutation (VeskPut and its VeskKeyValue cells) as the table layer's ApiCommonPut. The
// row is never copied whole: each field is read when the layer asks for it, each array pinned for
// the one step that needs it, and cells and family buffers are built on first use, index by index.
//
// References and threads. The adapter is built on the native's thread over a local reference to
// the Java put, which it owns. A row that enters a put buffer first gets acquireGlobalReference on
// that thread, which also drops every local reference cached so far (cells, arrays, buffers), so
// that nothing of the caller's frame crosses to another thread; only native copies (key, uuid)
// stay. The write-queue thread that flushes the buffer then calls setEnv with its own JNIEnv
// before anything else. Such a thread never returns to Java, so every local reference it makes is
// deleted by the adapter: when the step that made it ends, or with the adapter.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "jni/common/row_fields.h"
#include "table/row_interfaces.h"

namespace vesk::fs {
class FamilyValueWriter;
class RowFamilies;
struct FamilyCell;
struct FamilyDeletion;
}  // namespace vesk::fs

namespace vesk::fs::jni {

// One cell of a put: owns its local reference to the Java cell.
class VeskJniKeyValue final : public ApiCommonKeyValue {
 public:
  VeskJniKeyValue(JNIEnv* env, jobject kvObj, const KVFieldsInfo* fields)
      : jniEnv(env), kvObj(kvObj), kvFieldsInfo(fields) {}
  ~VeskJniKeyValue() override;
  VeskJniKeyValue(const VeskJniKeyValue&) = delete;
  VeskJniKeyValue& operator=(const VeskJniKeyValue&) = delete;

  // Stores a new Java byte array with `newValue` as the cell's value; the value stays as it was
  // when no array can be made.
  void updateValue(const std::string& newValue) override;

  jobject object() const { return kvObj; }
  const KVFieldsInfo& fields() const { return *kvFieldsInfo; }

 private:
  JNIEnv* jniEnv;
  jobject kvObj;
  const KVFieldsInfo* kvFieldsInfo;
};

class VeskJniPut final : public ApiCommonPut {
 public:
  // The largest row Java may declare: what the put buffers can size a row by.
  static constexpr int64_t kMostRowBytes = 2147483647;

  // Takes over the local reference `obj`. Unwinds when the put class lacks a field.
  VeskJniPut(JNIEnv* env, jobject obj);
  ~VeskJniPut() override;
  VeskJniPut(const VeskJniPut&) = delete;
  VeskJniPut& operator=(const VeskJniPut&) = delete;

  StringRef* getTableUuid() override;
  void getTableUuid(StringRef* tuuid) override;
  ARow* getARow() override { return nullptr; }
  // An append's column names into `rc` and its values into `appendReq`. 0, or 22 for a JSON table,
  // a missing cell, or counts and offsets that the arrays do not hold.
  int readKeyValues(RowConstraint* rc, AppendRequest* appendReq, bool isJson) override;
  void setTimeStamp(int64_t ts) override;
  int64_t getTimeStamp() override;
  char getType() override { return type; }
  int getNumCells() override;
  bool changesNothing() override;
  int getNumFamilies() override;
  // Java's byte count of the row; natives refuse a row whose count is not rowSizeFits first.
  int getRowSize() override;
  void getKey(StringRef* key) override;
  const StringRef* getKey() override;
  void releaseKey() override;
  // The row's families into `crow` (put buffers) or `brow` (bulk load). 0, the encoder's status,
  // or 22 for a missing cell, a cell that its type cannot encode, counts that the arrays do not
  // hold, or an unusable family buffer of a JSON row.
  int encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder, size_t start,
                size_t* counter, bool isJson) override;
  // Check-and-put: binary tables only (22 otherwise).
  int encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf, CheckAndPutRequest* cnpReq,
                bool isJson) override;
  // The Java object, which another adapter may have in a call of its own.
  bool claimRow() override;
  void releaseRow() override;
  void releaseInternalReference() override;
  // On the caller's thread, before the row enters a put buffer; see the top of this file.
  void acquireGlobalReference() override;
  // Writes each row of the chain its own status (the row's status in the flush, else `status`)
  // and calls Java `done` on this row, which follows `next` itself. An exception that `done`
  // throws is traced and cleared: the thread is a write-queue thread.
  void callBack(int status) override;
  // Java rows are never gateway rows: traced as an internal error.
  void gatewayCallback(int status) override;
  void setNext(ApiCommonPut* next) override;
  void setStatus(int status) override;
  ApiCommonKeyValue* getKeyValue(int index) override;
  void releaseKeyValue(ApiCommonKeyValue* kv) override;
  void releaseAllKeyValues() override;
  void setEnv(void* env) override { jniEnv = static_cast<JNIEnv*>(env); }
  void processResponse(AppendResponse* appendResp) override;
  bool shouldBeFreedDuringFlush() override { return true; }

  // Java's `rowTotalBytes` in full, and whether it is a size the put paths can take
  // (0..kMostRowBytes); a put with another count is refused with 7.
  int64_t rowTotalBytes();
  bool rowSizeFits();
  // Whether the row can be encoded into what it declares. The put paths reserve for a row its
  // families, 7 bytes a cell and `rowTotalBytes`, and copy its key and encoding into that; a Java
  // object whose counts and cells disagree would overrun it. 0, or EINVAL (traced) for a row that
  // does not encode or holds more than it declares. Whole-row deletes encode nothing.
  int checkDeclaredSize(bool isJson, const std::string& table);
  // The encoded bytes of family `index` of a JSON row and, in `capacity`, their number; null when
  // the family has none. `*bad` (when given) is set for a buffer that cannot be used: an index past
  // `encBuffers`, a position past its limit, positions and limits that their arrays do not hold,
  // bytes outside the buffer, or a buffer of another kind than the first.
  const char* getEncodedBuffer(int index, int& capacity, bool* bad = nullptr);
  // Copies the key into `out`, which has room for keyLength() bytes; returns their number.
  int copyKey(char* out);
  // The length of Java's key; 0 for none.
  int keyLength();

  // Forgets the local reference without deleting it (it stays the caller's); a global one is
  // deleted first.
  void detach();

  jobject object() const { return putObj; }
  JNIEnv* env() const { return jniEnv; }

 private:
  // A cell's version and its place in its column.
  struct CellPlace {
    int64_t ts;
    bool firstCell;
    bool lastCell;
  };
  CellPlace placeOf(const VeskJniKeyValue& kv);
  // The family's value cells from position `first` on, in the order the row stores them, their
  // names kept in `names`; each version widens the open family of `written`, when given. 0, or
  // EINVAL for a cell that is missing or holds no name, with `*failedCell` set to it.
  int orderFamilyCells(jint cells, int first, RowFamilies* written, std::vector<std::string>* names,
                       std::vector<FamilyCell>* ordered, jint* failedCell);
  // Whether the `cells` cells from position `first` on are all exact deletions of no column,
  // which delete nothing.
  bool namesNoColumn(int first, int cells);
  // The cell's column name into `*name`; 0 or EINVAL for a cell that does not hold one.
  int columnOf(const VeskJniKeyValue& kv, std::string* name);
  // The `cells` cells of family position `f` from cell position `*p` on, which it advances; each
  // version widens the open family of `written`, when given.
  int encodeFamilyCells(RowColEncoder* rowEncoder, jint f, jint cells, int* p, RowFamilies* written,
                        bool checkAndPut);
  // The family's cells from position `first` on, as values or as deletions; on a failure
  // `*failedCell` is the family's cell that failed.
  int encodeFamilyValues(RowColEncoder* rowEncoder, jint cells, int first, RowFamilies* written,
                         jint* failedCell);
  int encodeFamilyDeletions(RowColEncoder* rowEncoder, jint cells, int first, RowFamilies* written,
                            jint* failedCell);
  // One value, from the split or the serialized form.
  int encodeAsyncHBaseFormat(FamilyValueWriter* values, const VeskJniKeyValue& kv,
                             const CellPlace& at);
  int encodeSyncHBaseFormat(FamilyValueWriter* values, const VeskJniKeyValue& kv,
                            const CellPlace& at);
  // Copies a serialized cell's column name, and its value when asked, into the scratch strings, or
  // only gives their lengths in `*lengths` when that is given; 0 or 22 for parts that its array
  // does not hold.
  struct CellLengths {
    jint column;
    jint value;
  };
  int readSerializedCell(const VeskJniKeyValue& kv, bool withValue, CellLengths* lengths = nullptr);
  // Adds the cell's deletion, whose name it keeps in `names`, to `deletions`; an exact deletion
  // without a name adds none. 0, or 22 for a cell that does not hold its name.
  int readDeletion(const VeskJniKeyValue& kv, int64_t ts, size_t cell,
                   std::vector<std::string>* names, std::vector<FamilyDeletion>* deletions);
  // Frees every cached local reference and what hangs on it, on the current env. Whatever is
  // asked later is fetched again.
  void dropLocalCaches();
  void dropEncodedBuffers();
  JNIEnv* globalEnv() const;
  // A cell that is missing from `keyvals`: traced, and the row fails with 22.
  VeskJniKeyValue* cellAt(int index);

  JNIEnv* jniEnv;
  jobject putObj;
  const PutFieldsInfo* putFieldsInfo;
  // The next row of the chain that setNext built, while its flush calls back.
  VeskJniPut* nextOfFlush = nullptr;
  // The claim on the Java object (claimRow): its identity hash and the registry's reference.
  jint claimHash = 0;
  jobject claimRef = nullptr;
  jobjectArray keyvalArray = nullptr;
  std::vector<std::unique_ptr<VeskJniKeyValue>> veskKeyValues;
  StringRef* key = nullptr;
  StringRef* tableUuid = nullptr;
  int totalKeyValues = 0;
  bool globalRef = false;
  char type;
  bool keyvalsFetched = false;

  // The family buffers of a JSON row, fetched on the first getEncodedBuffer.
  bool encFetched = false;
  jobjectArray encBuffersArray = nullptr;
  int totalEncBuffers = 0;
  std::vector<const char*> encBuffers;
  std::vector<int> encBuffersSize;
  std::vector<bool> encOwned;          // The entry is a private copy.
  std::vector<uint32_t> encPositions;  // Java's ints, one for each buffer.
  std::vector<uint32_t> encLimits;
  int kindKnown = 0;  // 0 until a buffer was asked; 1 direct, 2 heap.
  bool isJniDirect = false;

  // While checkDeclaredSize walks the row: values are read for their lengths alone, and the encoder
  // only counts.
  bool sizing = false;

  // Column names and values of serialized cells, reused from cell to cell.
  std::string nameScratch;
  std::string valueScratch;
};

}  // namespace vesk::fs::jni
