// The static natives of VeskTableTools that load rows into a table in key order through a bulk
// loader: its creation, rows appended as Java puts or as families Java has encoded, and the end
// of the load.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "base/errors.h"
#include "bulkload/bulk_loader.h"
#include "jni/common/open_files.h"
#include "jni/common/row_fields.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/table_tools/put_adapter.h"
#include "jni/table_tools/table_frame.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_encoder.h"
#include "table/bulk_load_row.h"
#include "table/json_codec.h"
#include "table/row_encoding.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// What a row buffer holds at first; rows that declare more make it grow.
constexpr size_t kRowBufferBytes = 65536;

constexpr int64_t kMostRowBytes = std::numeric_limits<int32_t>::max();

// The key of the row being appended, followed by its encoded families. The encoder appends to it,
// and it grows when a row encodes more than the row declared, so that nothing is cut short.
struct RowBuffer {
  std::string bytes;
  size_t used = 0;  // What the row measures its families by: bytes.size().
};

void AppendToRowBuffer(void* arg, const char* input, size_t len) {
  auto* const row = static_cast<RowBuffer*>(arg);
  row->bytes.append(input, len);
  row->used = row->bytes.size();
}

using LoaderHandle = JavaHandle<BulkLoader>;

// A fresh row: no key, no family, every time range empty.
void StartRow(BulkLoadRow* row, StringRef key) {
  row->Reset();
  row->key = key;
}

// One put of BulkLoaderAppend: encoded into `buffer`, then handed to the loader.
int AppendPut(JNIEnv* env, jobject element, BulkLoader& loader, const std::string& name,
              RowBuffer& buffer, BulkLoadRow& row) {
  VeskJniPut put(env, element);
  const PutFieldsInfo& ids = PutFieldsInfo::Of(env, element);
  const jint numCells = ids.FID_PUTnumCells.Get(env, element);
  const jint numFamilies = ids.FID_PUTnumFamilies.Get(env, element);
  TRACE(JniCommon, Debug, "BulkLoaderAppend: table %s, numCells = %lld", name, numCells);
  if (!HasRowKey(put)) {
    TRACE(JniCommon, Err, "BulkLoaderAppend failed for table %s, a put has no row key", name);
    return EINVAL;
  }
  if (numFamilies > BulkLoadRow::kMaxFamilies) {
    TRACE(JniCommon, Err, "BulkLoaderAppend failed for table %s, %lld families, at most %lld fit",
          name, numFamilies, BulkLoadRow::kMaxFamilies);
    return EINVAL;
  }
  // In 64 bits, so that no count Java sends can wrap it.
  const int64_t estimate = int64_t{numCells} * 7 + numFamilies + put.rowTotalBytes();
  if (numCells < 0 || numFamilies < 0 || estimate < 0 || estimate > kMostRowBytes) {
    TRACE(JniCommon, Err,
          "BulkLoaderAppend failed for table %s, error: rowSize %lld > max supported %lld", name,
          estimate, kMostRowBytes);
    return E2BIG;
  }
  const size_t keyLength = static_cast<size_t>(put.keyLength());
  buffer.bytes.reserve(keyLength + static_cast<size_t>(estimate));
  buffer.bytes.resize(keyLength);
  if (keyLength > 0) put.copyKey(buffer.bytes.data());
  buffer.used = buffer.bytes.size();
  TRACE(JniCommon, Debug, "BulkLoaderAppend: keySize = %d rowTotalBytes %d estEncodedSize %d",
        keyLength, put.rowTotalBytes(), estimate);

  RowColEncoder encoder;
  encoder.Init(AppendToRowBuffer, &buffer);
  put.acquireGlobalReference();
  StartRow(&row, {});
  int err = ParseRow(&put, nullptr, &row, &encoder, keyLength, &buffer.used, /*isJson=*/false);
  if (err == 0) {
    // The buffer may have moved while it grew: the row points into it only now.
    row.key = StringRef(buffer.bytes.data(), keyLength);
    size_t offset = keyLength;
    for (int i = 0; i < row.nFam; ++i) {
      BulkLoadRow::FamilyInfo& family = row.famInfos[i];
      family.data = StringRef(buffer.bytes.data() + offset, static_cast<size_t>(family.len));
      offset += static_cast<size_t>(family.len);
    }
    err = loader.AppendRow(row);
  }
  return err;
}

// Whether `loader` was made for `table`. A loader holds its own table and client, which may have
// been closed while the table that a call names is open: it is used only with the table it loads.
bool OfTable(const BulkLoader& loader, const Inode* table, const char* native) {
  if (loader.table() == table) return true;
  TRACE(JniCommon, Err, "%s: the bulk loader is one of another table than %s", native,
        table->name());
  return false;
}

// The table and the loader that an append call names; null, traced, when either is none. A
// refused handle is EINVAL, or ECHILD in a forked child.
BulkLoader* AppendTarget(const FileHandle& file, const LoaderHandle& loader, const char* native,
                         Inode** table, int* err) {
  *err = file ? EINVAL : file.error();
  *table = TableForQuietly(file, native);
  if (*table == nullptr) return nullptr;
  if (!loader) {
    *err = loader.error();
    TRACE(JniCommon, Debug, "JNI %s, Invalid bulkLoaderId for table %s", native, (*table)->name());
    return nullptr;
  }
  if (!OfTable(*loader, *table, native)) return nullptr;
  return loader.get();
}

// Imports what `loader` still holds and frees it: 0, or the load's error.
int EndLoad(BulkLoader* loader) {
  std::unique_ptr<BulkLoader> owned(loader);
  const Inode* const table = loader->table();
  const std::string name = table->name();
  const TracedFid fid(table);
  TRACE(JniCommon, Debug,
        "-- Enter JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p", name,
        fid.cid, fid.cinum, fid.uniq, static_cast<void*>(loader));
  const int err = loader->FinishBulkLoad();
  loader->ReleaseMem();
  TRACE(JniCommon, Debug,
        "-- Exit JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p", name, fid.cid,
        fid.cinum, fid.uniq, static_cast<void*>(loader));
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_vesk_fs_jni_VeskTableTools_GetBulkLoader(JNIEnv* env, jclass, jlong clntPtr, jlong filePtr,
                                                  jbyteArray jtableUuidForPuts, jobject userInfo) {
  return Guarded(env, [&]() -> jlong {
    const ClientHandle clientHandle = ClientFor(clntPtr, "GetBulkLoader");
    if (!clientHandle) return 0;
    const FileHandle file(filePtr, clientHandle, "GetBulkLoader");
    Inode* const table = TableFor(file, "GetBulkLoader");
    if (table == nullptr) return 0;
    TulmClient* const client = clientHandle.get();
    // A refusal takes the handle's place: a small number that no loader has.
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const std::string name = table->name();
    const TracedFid fid(table);
    TRACE(JniCommon, Debug, "-- Enter JNI GetBulkLoader -- table %s fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    std::optional<std::string> uuid;
    if (jtableUuidForPuts != nullptr) {
      TRACE(JniCommon, Debug, "TableUuid present for bulkload on table %s, fid = %llu.%llu.%llu",
            name, fid.cid, fid.cinum, fid.uniq);
      uuid = ReadBytes(env, jtableUuidForPuts);
    }
    auto loader = std::make_unique<BulkLoader>();
    if (int err = loader->Init(client, table, uuid ? StringRef(*uuid) : StringRef())) {
      TRACE(JniCommon, Err,
            "Failed to init bulkloader for table %s, error = %s(%lld) fid %llu.%llu.%llu", name,
            STRERROR(err), err, fid.cid, fid.cinum, fid.uniq);
      ForgetIfStale(client, *table, err);
      loader->ReleaseMem();
      return 0;
    }
    TRACE(JniCommon, Debug, "-- Exit JNI GetBulkLoader -- table %s, bulkLoader=%p", name,
          static_cast<void*>(loader.get()));
    BulkLoader* const handed = loader.release();
    return HandOutChild({handed, &kBulkLoaderHandle, [handed] { return EndLoad(handed); }}, table);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_BulkLoaderAppend(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr, jobjectArray putArray,
    jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "BulkLoaderAppend");
    if (!clientHandle) return clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "BulkLoaderAppend");
    const LoaderHandle loaderHandle(bulkLoaderPtr, kBulkLoaderHandle, "BulkLoaderAppend");
    Inode* table = nullptr;
    int refused = 0;
    BulkLoader* const loader =
        AppendTarget(file, loaderHandle, "BulkLoaderAppend", &table, &refused);
    if (loader == nullptr) return refused;
    const std::string name = table->name();
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const jsize numRows = LengthOf(env, putArray);
    TRACE(JniCommon, Debug, " -- Enter BulkLoaderAppend -- table %s bulkLoader=%p", name,
          static_cast<void*>(loader));
    if (numRows == 0) {
      TRACE(JniCommon, Debug, " -- Exit JNI BulkLoaderAppend -- table %s, error = %lld", name,
            EINVAL);
      return EINVAL;
    }
    // A document row records its families only in the put buffers' row index, which a bulk load
    // has not.
    if (table->json()) {
      TRACE(JniCommon, Err, "BulkLoaderAppend failed for table %s, not supported for json tables",
            name);
      return EINVAL;
    }
    RowBuffer buffer;
    buffer.bytes.reserve(kRowBufferBytes);
    auto row = std::make_unique<BulkLoadRow>();
    int err = 0;
    for (jsize i = 0; i < numRows && err == 0; ++i) {
      LocalRef<> element = ElementOf(env, putArray, i);
      if (!element) {
        const TracedFid fid(table);
        TRACE(JniCommon, Err,
              "BulkLoaderAppend failed for table %s, error: Mismatch in number of rows in a put "
              "request received fid %llu.%llu.%llu",
              name, fid.cid, fid.cinum, fid.uniq);
        err = EINVAL;
        break;
      }
      err = AppendPut(env, element.release(), *loader, name, buffer, *row);
      if (err == ESTALE) ForgetIfStale(client, *table, err);
    }
    TRACE(JniCommon, Debug, " -- Exit BulkLoaderAppend -- table %s bulkLoader %p", name,
          static_cast<void*>(loader));
    return err;
  });
}

// Takes no user: the call acts as the calling thread's own identity, which no native leaves behind
// (Guarded), so on a thread of the program it is the process user.
JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_BulkLoaderAppendEncoded(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr, jobjectArray putArray) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "BulkLoaderAppendEncoded");
    const FileHandle file(filePtr, clientHandle, "BulkLoaderAppendEncoded");
    const LoaderHandle loaderHandle(bulkLoaderPtr, kBulkLoaderHandle, "BulkLoaderAppendEncoded");
    Inode* table = nullptr;
    int refused = 0;
    BulkLoader* const loader =
        AppendTarget(file, loaderHandle, "BulkLoaderAppendEncoded", &table, &refused);
    if (loader == nullptr) return refused;
    const std::string name = table->name();
    const TracedFid fid(table);
    if (putArray == nullptr) {
      TRACE(JniCommon, Err,
            "BulkLoaderAppendEncoded failed for table %s, error: no rows given fid %llu.%llu.%llu",
            name, fid.cid, fid.cinum, fid.uniq);
      return EINVAL;
    }
    const jsize numRows = LengthOf(env, putArray);
    if (numRows <= 0) return 0;
    initJsonCFDeleteBuf();
    // Every buffer of the call is read as the first one is.
    BufferReader reader(env);
    auto row = std::make_unique<BulkLoadRow>();
    for (jsize i = 0; i < numRows; ++i) {
      const LocalRef<> element = ElementOf(env, putArray, i);
      if (!element) {
        TRACE(JniCommon, Err,
              "BulkLoaderAppendEncodedEncoded failed for table %s,error: Mismatch in number of "
              "rows in a put request received fid %llu.%llu.%llu",
              name, fid.cid, fid.cinum, fid.uniq);
        return EINVAL;
      }
      const EncodedRowFieldsInfo& ids = EncodedRowFieldsInfo::Of(env, element.get());
      const std::optional<std::string> key = ReadBytes(env, ids.key.Get(env, element.get()).get());
      const LocalRef<jintArray> familyIdList = ids.familyIdList.Get(env, element.get());
      const LocalRef<jobjectArray> recordList = ids.recordList.Get(env, element.get());
      const jint numFamilies = ids.nFamilies.Get(env, element.get());
      const jsize numIds = LengthOf(env, familyIdList.get());
      const jsize numRecords = LengthOf(env, recordList.get());
      if (!key || numFamilies < 0 || numFamilies > BulkLoadRow::kMaxFamilies ||
          numFamilies > numIds || numFamilies > numRecords) {
        TRACE(JniCommon, Err,
              "BulkLoaderAppendEncoded failed for table %s, row %lld: key %s, %lld families of "
              "%lld ids and %lld records, at most %lld fit",
              name, i, key ? "given" : "missing", numFamilies, numIds, numRecords,
              BulkLoadRow::kMaxFamilies);
        return EINVAL;
      }
      const PinnedInts familyIds(env, familyIdList.get());
      StartRow(row.get(), *key);
      const int64_t now = static_cast<int64_t>(GlobalDispatch::CurrentTimeMillis());
      std::vector<BufferBytes> records(static_cast<size_t>(numFamilies));
      int64_t rowSize = static_cast<int64_t>(key->size());
      for (jint f = 0; f < numFamilies; ++f) {
        const LocalRef<> buffer = ElementOf(env, recordList.get(), f);
        BufferBytes& record = records[f];
        if (!buffer) {
          // No buffer: the family is deleted.
          record.bytes = StringRef(jsondeleteCFBuf, jsondeleteCFBufSize);
        } else {
          const bool direct = reader.IsDirect(buffer.get());
          if (reader.Mixes(direct)) {
            TRACE(JniCommon, Err,
                  "Direct and heap buffers mixed in a bulk append for table %s, fam index=%lld",
                  name, f);
            return -EINVAL;
          }
          if (direct) {
            reader.ReadDirect(buffer.get(), &record);
            if (record.bytes.data() == nullptr || record.capacity < 0) {
              TRACE(JniCommon, Err,
                    "Invalid direct record for bulk append operation for fam index=%lld", f);
              return -EINVAL;
            }
          } else {
            if (reader.CopyHeap(buffer.get(), /*zeroAfter=*/false, &record) != 0 ||
                record.bytes.empty()) {
              TRACE(JniCommon, Err, "Invalid record for bulk append operation for fam index=%lld",
                    f);
              return -EINVAL;
            }
          }
        }
        if (buffer && RowColDecoder::CheckJsonDocToStore(record.bytes) != 0) {
          TRACE(JniCommon, Err, "Record of fam index=%lld is no document in key order", f);
          return -EINVAL;
        }
        BulkLoadRow::FamilyInfo& family = row->famInfos[row->nFam++];
        family.id = familyIds.data()[f];
        family.data = record.bytes;
        family.len = static_cast<int>(record.bytes.size());
        family.timeRange.Widen(now);
        rowSize += static_cast<int64_t>(record.bytes.size());
      }
      if (rowSize > kMostRowBytes) {
        TRACE(JniCommon, Err,
              "BulkLoaderAppend failed for table %s, error: rowSize %lld > max supported %lld",
              name, rowSize, kMostRowBytes);
        return E2BIG;
      }
      if (int err = loader->AppendRow(*row)) return err;
    }
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_BulkLoaderClose(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jlong filePtr,
                                                                           jlong bulkLoaderPtr) {
  return Guarded(env, [&]() -> jint {
    // The client is asked too: one client does not end another's loader.
    const ClientHandle clientHandle = ClientFor(clntPtr, "BulkLoaderClose");
    const FileHandle file(filePtr, clientHandle, "BulkLoaderClose");
    Inode* const table = TableOf(file);
    if (table == nullptr) return file ? -EINVAL : -file.error();
    {
      const LoaderHandle loader(bulkLoaderPtr, kBulkLoaderHandle, "BulkLoaderClose");
      if (!loader) return loader.error();
      if (!OfTable(*loader, table, "BulkLoaderClose")) return EINVAL;
    }
    // An append in another thread ends first; a second close is refused.
    return CloseChild(bulkLoaderPtr, kBulkLoaderHandle, "BulkLoaderClose");
  });
}

}  // extern "C"

}  // namespace vesk::fs::jni
