// The static natives of VeskTableTools that read rows, scan them, and look at a table's schema and
// family names; and the one that flushes a table's buffered puts.

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/errors.h"
#include "jni/common/error_value.h"
#include "jni/common/open_files.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"
#include "jni/table_tools/read_adapters.h"
#include "jni/table_tools/result_adapter.h"
#include "jni/table_tools/table_frame.h"
#include "table/api_common.h"
#include "table/scanner.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// The most rows one ScanNext fills, whatever Java asks for.
constexpr jint kMostScannedRows = 32768;

// Ends a scanner that no call is in: its fetch in the background first.
int CloseScanner(Scanner* scanner) {
  (void)scanner->Close();
  delete scanner;
  return 0;
}

// Whether `scanner` was made on `table`. A scanner holds its own table and client, which may have
// been closed while the table that a call names is open: it is used only with the table it reads.
bool OfTable(const Scanner& scanner, const Inode* table, const char* native) {
  if (scanner.inode() == table) return true;
  TRACE(JniCommon, Err, "%s: the scanner is one of another table than %s", native, table->name());
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_GetRPC(JNIEnv* env, jclass,
                                                                  jlong clntPtr, jlong filePtr,
                                                                  jobjectArray getArray,
                                                                  jboolean shouldFlush,
                                                                  jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "GetRPC");
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "GetRPC");
    Inode* const table = TableOf(file);
    if (table == nullptr) {
      const TracedFid fid(file.get());
      TRACE(JniCommon, Debug, "JNI GetRPC, Invalid Inode %llu.%llu.%llu", fid.cid, fid.cinum,
            fid.uniq);
      return file ? -EINVAL : -file.error();
    }
    if (table->check_and_clear_periodic_flush() != 0) return EIO;
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const SlowOpTimer timer;
    const std::string name = table->name();
    const jsize numRows = LengthOf(env, getArray);
    if (numRows == 0) {
      TRACE(JniCommon, Err, "No rows specified in the get request");
      return -EINVAL;
    }
    TRACE(JniCommon, Debug, "-- Enter JNI GetRPC -- table %s, numRows = %lld", name, numRows);

    // Each get holds its Java object until it is released, and its result may take more.
    const LocalFrame frame(env, numRows + kSpareReferences);
    std::vector<std::unique_ptr<VeskJniGet>> owned;
    std::vector<ApiCommonGet*> gets;
    owned.reserve(numRows);
    gets.reserve(numRows);
    int err = 0;
    for (jsize i = 0; i < numRows; ++i) {
      LocalRef<> element = ElementOf(env, getArray, i);
      if (!element) {
        const TracedFid fid(table);
        TRACE(JniCommon, Err,
              "Mismatch in number of rows in a get request received for table %s fid "
              "%llu.%llu.%llu",
              name, fid.cid, fid.cinum, fid.uniq);
        break;
      }
      owned.push_back(std::make_unique<VeskJniGet>(env, element.release()));
      if (err = owned.back()->prepare(); err != 0) break;
      gets.push_back(owned.back().get());
    }
    if (err == 0) {
      err = ForgetIfStale(client, *table,
                          apiCommonGet(gets, shouldFlush != JNI_FALSE, table, client, nullptr));
    } else {
      err = -EINVAL;
    }
    // Last to first, each giving up its Java object.
    while (!owned.empty()) {
      owned.back()->releaseReference();
      owned.pop_back();
    }
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(JniCommon, Err, "Get() operation for table %s took %lld ms", name, ms);
    }
    TRACE(JniCommon, Debug, "-- Exit JNI GetRPC -- table %s, error = %lld", name, err);
    return err;
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_VeskTableTools_GetScanner(JNIEnv* env, jclass,
                                                                       jlong clntPtr, jlong filePtr,
                                                                       jobject scanObj,
                                                                       jobject userInfo) {
  return Guarded(env, [&]() -> jlong {
    const ClientHandle clientHandle = ClientFor(clntPtr, "GetScanner");
    if (!clientHandle) return 0;
    const FileHandle file(filePtr, clientHandle, "GetScanner");
    Inode* const table = TableFor(file, "GetScanner");
    if (table == nullptr) return 0;
    const std::string name = table->name();
    const TracedFid fid(table);
    if (table->check_and_clear_periodic_flush() != 0) {
      TRACE(JniCommon, Err,
            "Failing the scanner create operation for table %s because periodic flusher had "
            "errors on %llu.%llu.%llu",
            name, fid.cid, fid.cinum, fid.uniq);
      return 0;
    }
    if (scanObj == nullptr) {
      TRACE(JniCommon, Err, "Invalid scan request for table %s. Empty scan object received.", name);
      return 0;
    }
    TulmClient* const client = clientHandle.get();
    // A refusal takes the handle's place: a small number that no scanner has.
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    TRACE(JniCommon, Debug, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    Scanner* scanner = nullptr;
    {
      VeskJniScan scan(env, scanObj);
      if (scan.prepare() == 0) scanner = apiCommonGetScanner(&scan, table, client);
      // The caller's reference stays the caller's.
      scan.detach();
    }
    TRACE(JniCommon, Debug, "-- Exit JNI GetScanner -- table %s, scanner=%p", name,
          static_cast<void*>(scanner));
    return HandOutChild({scanner, &kScannerHandle, [scanner] { return CloseScanner(scanner); }},
                        table);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_ScanNext(JNIEnv* env, jclass,
                                                                    jlong clntPtr, jlong filePtr,
                                                                    jlong scannerPtr, jint numRows,
                                                                    jobjectArray resultsArray,
                                                                    jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "ScanNext");
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "ScanNext");
    Inode* const table = TableOf(file);
    if (table == nullptr) return file ? -EINVAL : -file.error();
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    const std::string name = table->name();
    const JavaHandle<Scanner> scannerHandle(scannerPtr, kScannerHandle, "ScanNext");
    Scanner* const scanner = scannerHandle.get();
    if (scanner == nullptr) {
      TRACE(JniCommon, Err, "Invalid Scanner for table %s", name);
      return -scannerHandle.error();
    }
    if (!OfTable(*scanner, table, "ScanNext")) return -EINVAL;
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    TRACE(JniCommon, Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld", name,
          numRows, scannerPtr);
    const SlowOpTimer timer;
    const jint rows = std::min(numRows, kMostScannedRows);
    const jsize given = LengthOf(env, resultsArray);

    // Every result holds its Java object for the call, and a filled one the row's arrays.
    const LocalFrame frame(env, std::max(rows, 0) + kSpareReferences);
    std::vector<std::unique_ptr<VeskJniResult>> owned;
    std::vector<ApiCommonResult*> results;
    if (rows > 0) {
      owned.reserve(rows);
      results.reserve(rows);
    }
    for (jint i = 0; i < rows; ++i) {
      LocalRef<> element;
      if (i < given) element = ElementOf(env, resultsArray, i);
      if (!element) {
        TRACE(JniCommon, Err, "Mismatch in number of rows in a scan request for table %s", name);
        return -EINVAL;
      }
      owned.push_back(std::make_unique<VeskJniResult>(env, element.release()));
      results.push_back(owned.back().get());
    }
    int filled = 0;
    const int err =
        ForgetIfStale(client, *table, apiCommonScanNext(results, table, scanner, &filled));
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(JniCommon, Err, "Scan() operation for table %s took %lld ms", name, ms);
    }
    owned.clear();
    TRACE(JniCommon, Debug,
          "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld", name, rows,
          scannerPtr, err);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_ScannerClose(JNIEnv* env, jclass,
                                                                        jlong clntPtr,
                                                                        jlong filePtr,
                                                                        jlong scannerPtr) {
  return Guarded(env, [&]() -> jint {
    // The client is asked too: one client does not end another's scanner.
    const ClientHandle clientHandle = ClientFor(clntPtr, "ScannerClose");
    const FileHandle file(filePtr, clientHandle, "ScannerClose");
    Inode* const table = TableOf(file);
    if (table == nullptr) return file ? -EINVAL : -file.error();
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    if (scannerPtr == 0) return 0;
    {
      const JavaHandle<Scanner> scanner(scannerPtr, kScannerHandle, "ScannerClose");
      if (!scanner) return -scanner.error();
      if (!OfTable(*scanner, table, "ScannerClose")) return -EINVAL;
    }
    // A next on it in another thread ends first; a second close is refused.
    return -CloseChild(scannerPtr, kScannerHandle, "ScannerClose");
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_FreeArena(JNIEnv* env, jclass,
                                                                     jlong clntPtr, jlong filePtr,
                                                                     jlong arenaPtr) {
  return Guarded(env, [&]() -> jint {
    // The handles are checked before anything reads the table's name.
    const ClientHandle clientHandle = ClientFor(clntPtr, "FreeArena");
    const FileHandle file(filePtr, clientHandle, "FreeArena");
    Inode* const table = TableOf(file);
    if (table == nullptr) return file ? -EINVAL : -file.error();
    const std::string name = table->name();
    TRACE(JniCommon, Debug, "-- Enter JNI FreeArena -- table %s, sizeof(jlong)=%d", name,
          static_cast<int>(sizeof(jlong)));
    TRACE(JniCommon, Debug, "-- FreeArena -- table %s", name);
    if (arenaPtr != 0) {
      auto* const arenas = FromHandle<Arena>(arenaPtr);
      if (const int err = CloseHandle(arenas, kArenaHandle)) {
        const JavaHandle<Arena> refused(arenaPtr, kArenaHandle, "FreeArena");
        return -(refused ? err : refused.error());
      }
      apiCommonFreeArenas(arenas);
    }
    TRACE(JniCommon, Debug, "-- Exit JNI FreeArena -- table %s", name);
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_FlushPuts(JNIEnv* env, jclass,
                                                                     jlong clntPtr, jlong filePtr) {
  return Guarded(env, [&]() -> jint {
    // A handle that is no open table would be read as one.
    const ClientHandle clientHandle = ClientFor(clntPtr, "FlushPuts");
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "FlushPuts");
    Inode* const table = TableOf(file);
    if (table == nullptr) return file ? -EINVAL : -file.error();
    TulmClient* const client = clientHandle.get();
    if (int stored = table->check_and_clear_periodic_flush()) {
      return ForgetIfStale(client, *table, stored);
    }
    const std::string name = table->name();
    TRACE(JniCommon, Debug, " -- Enter JNI FlushPuts -- table %s", name);
    const int err = ForgetIfStale(client, *table, apiCommonFlushPuts(client, table));
    TRACE(JniCommon, Debug, " -- Exit JNI FlushPuts -- table %s", name);
    return err;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_VeskTableTools_GetSchema(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jlong filePtr,
                                                                           jlong version) {
  return Guarded(env, [&]() -> jbyteArray {
    const ClientHandle clientHandle = ClientFor(clntPtr, "GetSchema");
    const FileHandle file(filePtr, clientHandle, "GetSchema");
    Inode* const table = TableOf(file);
    if (table == nullptr) return nullptr;
    const std::string name = table->name();
    TRACE(JniCommon, Debug, " -- Enter JNI GetSchema -- table %s", name);
    std::string schema;
    table->GetSerializedSchemaBytes(static_cast<uint64_t>(version), &schema);
    jbyteArray bytes = nullptr;
    if (!schema.empty()) {
      bytes = env->NewByteArray(ArrayLength(schema.size()));
      if (bytes == nullptr) {
        env->ExceptionClear();
        TRACE(JniCommon, Err, "Failed to allocate jni byte array of size %lld", schema.size());
      } else {
        env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(schema.size()),
                                reinterpret_cast<const jbyte*>(schema.data()));
      }
    }
    TRACE(JniCommon, Debug, " -- Exit JNI GetSchema -- table %s", name);
    return bytes;
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_VeskTableTools_GetColumnFamilyName(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jint id, jobject errorValue) {
  return Guarded(env, [&]() -> jstring {
    // The handle is checked before anything reads the table's name.
    const ClientHandle clientHandle = ClientFor(clntPtr, "GetColumnFamilyName");
    const FileHandle file(filePtr, clientHandle, "GetColumnFamilyName");
    Inode* const table = clientHandle ? TableOf(file) : nullptr;
    if (table == nullptr) {
      FillErrorAndTrailPath(env,
                            -(!clientHandle ? clientHandle.error()
                              : file        ? EINVAL
                                            : file.error()),
                            errorValue);
      return nullptr;
    }
    const std::string name = table->name();
    TRACE(JniCommon, Debug, " -- Enter JNI GetColumnFamilyName -- table %s", name);
    const std::unique_ptr<char[]> family(apiCommonGetFamilyName(clientHandle.get(), table, id));
    LocalRef<jstring> text;
    if (family != nullptr) text = TryNewString(env, family.get());
    const int err = text ? 0 : ENOENT;
    FillErrorAndTrailPath(env, err, errorValue);
    TRACE(JniCommon, Debug, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld", name,
          err);
    return text.release();
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_GetColumnFamilyId(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jstring jcfname, jobject errorValue) {
  return Guarded(env, [&]() -> jint {
    const JavaString family(env, jcfname);
    const ClientHandle clientHandle = ClientFor(clntPtr, "GetColumnFamilyId");
    const FileHandle file(filePtr, clientHandle, "GetColumnFamilyId");
    Inode* const table = clientHandle ? TableOf(file) : nullptr;
    if (table == nullptr || !family) {
      FillErrorAndTrailPath(env,
                            -(!clientHandle ? clientHandle.error()
                              : file        ? EINVAL
                                            : file.error()),
                            errorValue);
      return 0;
    }
    const std::string name = table->name();
    TRACE(JniCommon, Debug, " -- Enter JNI GetColumnFamilyId -- table %s", name);
    TulmClient* const client = clientHandle.get();
    int id = 0;
    const int err = apiCommonGetFamilyId(client, table, family.c_str(), &id);
    if (err != 0) {
      if (err == ENOENT) {
        TRACE(JniCommon, Err, "The table %s has no column family %s", name, family.c_str());
      } else {
        TRACE(JniCommon, Err,
              "The column family %s of table %s cannot be looked up, error %s(%lld)",
              family.c_str(), name, STRERROR(err), err);
      }
      FillErrorAndTrailPath(env, ForgetIfStale(client, *table, err), errorValue);
      id = 0;
    }
    TRACE(JniCommon, Debug, " -- Exit JNI GetColumnFamilyId -- table %s", name);
    return id;
  });
}

}  // extern "C"

}  // namespace vesk::fs::jni
