// The static natives of VeskTableTools that change rows: puts and deletes, increments, appends,
// check-and-put and update-and-get.

#include <jni.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/table_tools/counter_adapters.h"
#include "jni/table_tools/put_adapter.h"
#include "jni/table_tools/read_adapters.h"
#include "jni/table_tools/table_frame.h"
#include "table/api_common.h"
#include "table/conditional_calls.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// A row key that Java passes as an argument: none for a null array. The string's own zero byte
// follows the key.
std::optional<std::string> KeyOf(JNIEnv* env, jbyteArray jkey) { return ReadBytes(env, jkey); }

// The row layer counts a row's bytes in 32 bits: a put that declares more is refused before the
// layer sizes anything by it.
int RefuseOversized(VeskJniPut& put, const std::string& table) {
  // The accepted range is 0 to kMostRowBytes, both ends included, so a negative total is refused
  // here along with one that is too large. An adapter that holds no Java object reports 0 and
  // passes.
  if (put.rowSizeFits()) return 0;
  TRACE(JniCommon, Err, "Put for table %s refused, row size %lld > max supported %lld", table,
        put.rowTotalBytes(), VeskJniPut::kMostRowBytes);
  return E2BIG;
}

// A row is found by its key: a put without one is refused before the layer sees it.
bool RefuseKeyless(VeskJniPut& put, const std::string& table) {
  if (HasRowKey(put)) return false;
  TRACE(JniCommon, Err, "Put for table %s refused, it has no row key", table);
  // The answer is a bool rather than an error code because the callers differ in sign:
  // PutOrDeleteRPC turns it into EINVAL, AppendRPC into -EINVAL.
  return true;
}

}  // namespace

extern "C" {

// Works in two phases: every element of the array is wrapped and checked first, and only when all
// have passed does the whole batch go to the common layer in one call. One bad element therefore
// fails the call before any of its rows is handed over. The error codes named here are positive.
JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_PutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray putArray, jboolean shouldBlock,
    jboolean shouldFlush, jboolean isRowMut, jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "PutOrDeleteRPC");
    if (!clientHandle) return clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "PutOrDeleteRPC");
    Inode* const table = TableForQuietly(file, "PutOrDeleteRPC");
    // Two causes give a null table: the file handle itself failed, and then its own error is
    // returned, or the handle is good but yields no table, which is EINVAL.
    if (table == nullptr) return file ? EINVAL : file.error();
    // A flush failure that is already recorded ends the call here, before the array is looked at,
    // so none of these rows is taken. The second test, after the put, covers failures that arise
    // while the call runs.
    if (table->check_and_clear_periodic_flush() != 0) return EIO;
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    // Started before the rows are read, so the time reported below includes wrapping and sizing
    // them as well as the common layer's work.
    const SlowOpTimer timer;
    const std::string name = table->name();
    const jsize numRows = LengthOf(env, putArray);
    TRACE(JniCommon, Debug,
          " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld, block=%lld, flush=%lld, "
          "rowMut=%lld",
          name, numRows, shouldBlock, shouldFlush, isRowMut);
    // A null array is an error, while an empty one, tested next, is a success with nothing to do.
    if (putArray == nullptr) {
      TRACE(JniCommon, Err, "PutOrDeleteRPC failed for table %s, no rows", name);
      return EINVAL;
    }
    if (numRows == 0) {
      TRACE(JniCommon, Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", name, 0);
      return 0;
    }

    // A put holds its Java object until its row enters a put buffer, which takes a global
    // reference; the local ones all go with this frame.
    const LocalFrame frame(env, numRows + kSpareReferences);
    // Declared after the frame and so destroyed before it: on an early return the adapters delete
    // their local references while the frame that holds them still stands.
    std::vector<std::unique_ptr<VeskJniPut>> built;
    built.reserve(numRows);
    for (jsize i = 0; i < numRows; ++i) {
      LocalRef<> element = ElementOf(env, putArray, i);
      if (!element) {
        TRACE(JniCommon, Err,
              "PutRowMut failed for table %s, error: Mismatch in number of rows in a put request "
              "received",
              name);
        return EINVAL;
      }
      // The adapter takes over the element's local reference and deletes it in its destructor. An
      // object that appears twice in the array gets two adapters, and nothing in this loop notices
      // that they share it.
      built.push_back(std::make_unique<VeskJniPut>(env, element.release()));
      if (RefuseKeyless(*built.back(), name)) return EINVAL;
      // Must come before checkDeclaredSize, which reads the total through getRowSize. That method
      // clamps to the accepted range, so a bad total would no longer show there.
      if (int err = RefuseOversized(*built.back(), name)) return err;
      // Encodes the row once just to count its bytes, and refuses it when these and the key exceed
      // families + 7 * cells + declared row size. With 2 families, 3 cells and a size of 100 the
      // limit is 2 + 21 + 100 = 123, so 123 bytes pass and 124 do not. Whole-row deletes skip
      // this. For a JSON table this is also the pass that checks each family's document, which
      // later encodings do not repeat.
      if (int err = built.back()->checkDeclaredSize(table->json(), name)) return err;
    }
    // From here the common layer owns every row: it keeps the rows that entered a buffer and
    // frees each of the others.
    std::vector<ApiCommonPut*> puts;
    // Reserving first means that push_back cannot allocate, and so cannot throw, between a release
    // and the moment its pointer is stored; a row lost there would have no owner.
    puts.reserve(built.size());
    for (std::unique_ptr<VeskJniPut>& put : built) puts.push_back(put.release());
    // The layer may have freed some of these rows by the time it returns, so nothing below may
    // touch the pointers in puts.
    int err = ForgetIfStale(client, *table,
                            apiCommonPutOrDelete(puts, table, client, shouldFlush != JNI_FALSE,
                                                 shouldBlock != JNI_FALSE, isRowMut != JNI_FALSE));
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(JniCommon, Err, "PutOrDelete() operation for table %s took %lld ms", name, ms);
    }
    // A background flush that failed meanwhile is this call's failure too.
    if (table->check_and_clear_periodic_flush() != 0 && err == 0) err = EIO;
    TRACE(JniCommon, Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", name, err);
    // The layer's own error wins: the flush test above puts EIO only in place of a zero. That test
    // stands first in its condition, so it runs even when err is already set.
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_IncrementRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject incrObj, jboolean shouldFlush,
    jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "IncrementRPC");
    // Errors from the client, the file and the arguments go back negated in this native, where
    // PutOrDeleteRPC returns them positive.
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "IncrementRPC");
    Inode* const table = TableFor(file, "IncrementRPC");
    if (table == nullptr) return file ? -EINVAL : -file.error();
    const std::string name = table->name();
    if (incrObj == nullptr) {
      TRACE(JniCommon, Err, "Empty increment object received for table %s", name);
      return -EINVAL;
    }
    if (table->json()) {
      TRACE(JniCommon, Err, "Increment is not allowed on json type table %s", name);
      return -EOPNOTSUPP;
    }
    // Comes after the argument and table type tests, so a request refused by those leaves a
    // recorded flush failure for a later call to report.
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const TracedFid fid(table);
    TRACE(JniCommon, Debug, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    VeskJniIncrement increment(env, incrObj);
    int err = -increment.prepare();
    // A failed prepare skips the layer but does not return, since detach below has to run on this
    // path too.
    if (err == 0) {
      err = ForgetIfStale(client, *table,
                          apiCommonIncrement(&increment, table, client, shouldFlush != JNI_FALSE));
    }
    // The caller's reference stays the caller's.
    increment.detach();
    TRACE(JniCommon, Debug, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_AppendRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject putObj, jboolean needResult,
    jboolean shouldFlush, jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "AppendRPC");
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "AppendRPC");
    Inode* const table = TableFor(file, "AppendRPC");
    if (table == nullptr) return file ? -EINVAL : -file.error();
    const std::string name = table->name();
    if (putObj == nullptr) {
      TRACE(JniCommon, Err, "Invalid Append request for table %s", name);
      return -EINVAL;
    }
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const TracedFid fid(table);
    TRACE(JniCommon, Debug, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    // The adapter's destructor deletes the local reference it holds, but putObj belongs to the
    // caller. That is why the paths below run on to detach, which empties the adapter without
    // deleting a local reference.
    VeskJniPut put(env, putObj);
    // While a result is needed, releaseKeyValue keeps the cell adapters instead of dropping them,
    // and processResponse writes the new values into those cells.
    put.setNeedResult(needResult != JNI_FALSE);
    // The size is looked at only when there is a key. Either refusal leaves err nonzero, which
    // skips the layer and still reaches detach.
    int err = RefuseKeyless(put, name) ? -EINVAL : RefuseOversized(put, name);
    if (err == 0) {
      err = ForgetIfStale(
          client, *table,
          apiCommonAppend(&put, table, client, shouldFlush != JNI_FALSE, needResult != JNI_FALSE));
    }
    TRACE(JniCommon, Debug, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    // The caller's reference stays the caller's.
    put.detach();
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
    jint familyid, jbyteArray jcolumn, jbyteArray jvalue, jobject putObj, jboolean shouldFlush,
    jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "CheckAndPutOrDeleteRPC");
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "CheckAndPutOrDeleteRPC");
    Inode* const table = TableFor(file, "CheckAndPutOrDeleteRPC");
    if (table == nullptr) return file ? -EINVAL : -file.error();
    const std::string name = table->name();
    if (table->json()) {
      TRACE(JniCommon, Err, "CheckAndPutOrDelete not supported for json table %s", name);
      return -EOPNOTSUPP;
    }
    // The key is dereferenced below without a test. That holds because KeyOf gives none only for a
    // null array, which is turned away here.
    if (putObj == nullptr || jkey == nullptr) {
      TRACE(JniCommon, Err, "Invalid CheckAndPutOrDelete request for table %s", name);
      return -EINVAL;
    }
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const TracedFid fid(table);
    TRACE(JniCommon, Debug, "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
          name, fid.cid, fid.cinum, fid.uniq);
    VeskJniPut put(env, putObj);
    int err = RefuseOversized(put, name);
    // JSON tables have returned above, hence the constant false. The check gives a positive code,
    // which is negated here.
    if (err == 0) err = -put.checkDeclaredSize(/*isJson=*/false, name);
    if (err == 0) {
      const std::optional<std::string> key = KeyOf(env, jkey);
      StringRef keyRef(*key);
      // The references made below only view the pinned bytes, so both pins have to outlive the
      // layer's call; they end with this block. A column or value for which given() is false goes
      // down as a null pointer, which keeps a missing one distinct from an empty one.
      const PinnedBytes column(env, jcolumn);
      const PinnedBytes value(env, jvalue);
      StringRef columnRef = BytesOf(column);
      StringRef valueRef = BytesOf(value);
      err =
          apiCommonCheckAndPutOrDeleteRPC(&put, table, client, shouldFlush != JNI_FALSE, &keyRef,
                                          familyid, column.given() ? &columnRef : nullptr,
                                          value.given() ? &valueRef : nullptr, useCf != JNI_FALSE);
    }
    TRACE(JniCommon, Debug,
          "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld", name,
          fid.cid, fid.cinum, fid.uniq, err);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_UpdateAndGetRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
    jboolean checkForNonExist, jobject jCheckConstraint, jbyteArray jfilter, jobjectArray putArray,
    jboolean shouldFlush, jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle clientHandle = ClientFor(clntPtr, "UpdateAndGetRPC");
    if (!clientHandle) return -clientHandle.error();
    const FileHandle file(filePtr, clientHandle, "UpdateAndGetRPC");
    Inode* const table = TableFor(file, "UpdateAndGetRPC");
    if (table == nullptr) return file ? -EINVAL : -file.error();
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    const std::string name = table->name();
    if (jkey == nullptr) {
      TRACE(JniCommon, Err, "Invalid UpdateAndGet request for table %s, missing row key", name);
      return -EINVAL;
    }
    // A filter and the test for a missing column exclude each other. Either one alone is accepted,
    // and so is neither.
    if (jfilter != nullptr && checkForNonExist) {
      TRACE(JniCommon, Err,
            "Invalid UpdateAndGet request for table %s, filter should not be set when check for "
            "lack of column",
            name);
      return -EINVAL;
    }
    TulmClient* const client = clientHandle.get();
    if (int err = ActAsCaller(env, client, userInfo)) return err;
    const SlowOpTimer timer;
    const jsize numRows = LengthOf(env, putArray);
    const TracedFid fid(table);
    TRACE(JniCommon, Debug,
          " -- Enter JNI UpdateAndGetRPC -- table %s, fid = %llu.%llu.%llu, numRows= %lld, "
          "flush=%lld, useCf=%lld",
          name, fid.cid, fid.cinum, fid.uniq, numRows, shouldFlush, useCf);
    // Unlike PutOrDeleteRPC, where an empty array succeeds, a call without mutations is an error
    // here.
    if (numRows == 0) {
      TRACE(JniCommon, Debug,
            " -- Exit JNI UpdateAndGetRPC -- table %s, mutation is empty, error = %lld", name,
            -EINVAL);
      return -EINVAL;
    }
    // Runs before the constraint adapter is built from the same object and before any row is
    // wrapped, so a refusal has nothing to undo.
    if (int err = VeskJniRowConstraint::Check(env, jCheckConstraint)) return -err;

    // Holds the bytes that keyRef views, as filter does for filterRef. Both live at the level of
    // the whole call, so the views stay valid until the layer has returned.
    const std::optional<std::string> key = KeyOf(env, jkey);
    StringRef keyRef(*key);
    VeskJniRowConstraint constraint(env, jCheckConstraint, /*setMaxVersions=*/true);
    const PinnedBytes filter(env, jfilter);
    StringRef filterRef = BytesOf(filter);

    // This native keeps its puts, whatever the common layer does with their rows.
    const LocalFrame frame(env, numRows + kSpareReferences);
    // Ownership stays in this vector, and the layer gets only the plain pointers in puts.
    // PutOrDeleteRPC instead releases its adapters to the layer, so the two loops are not
    // interchangeable.
    std::vector<std::unique_ptr<VeskJniPut>> owned;
    std::vector<ApiCommonPut*> puts;
    owned.reserve(numRows);
    puts.reserve(numRows);
    for (jsize i = 0; i < numRows; ++i) {
      LocalRef<> element = ElementOf(env, putArray, i);
      if (!element) {
        TRACE(JniCommon, Err,
              "UpdateAndGet failed for table %s, error: Mismatch in number of rows in a put "
              "request received",
              name);
        return EINVAL;
      }
      owned.push_back(std::make_unique<VeskJniPut>(env, element.release()));
      if (int err = RefuseOversized(*owned.back(), name)) return err;
      if (int err = owned.back()->checkDeclaredSize(table->json(), name)) return err;
      // Stored only after the checks, and in the array's order, so puts and owned match index by
      // index.
      puts.push_back(owned.back().get());
    }
    const int err = ForgetIfStale(
        client, *table,
        apiCommonUpdateAndGetRPC(puts, table, client, shouldFlush != JNI_FALSE, &keyRef,
                                 checkForNonExist != JNI_FALSE, &constraint,
                                 filter.given() ? &filterRef : nullptr, useCf != JNI_FALSE));
    // Read before the adapters are destroyed, so the time reported leaves out their cleanup.
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(JniCommon, Err, "UpdateAndGet() operation for table %s took %lld ms", name, ms);
    }
    while (!owned.empty()) owned.pop_back();
    TRACE(JniCommon, Debug, "-- Exit JNI UpdateAndGetRPC table %s, fid = %llu.%llu.%llu err=%lld",
          name, fid.cid, fid.cinum, fid.uniq, err);
    return err;
  });
}

}  // extern "C"

}  // namespace vesk::fs::jni
