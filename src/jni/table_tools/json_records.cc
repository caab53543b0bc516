// The static natives of VeskTableTools that change one row of a JSON table from records that Java
// has serialized into byte buffers, one a family: a conditional replace or delete, a conditional
// mutation, and an unconditional one.
//
// They take no user: each acts as the calling thread's own identity, which no native leaves behind
// (Guarded), so on a thread of the program it is the process user.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/table_tools/counter_adapters.h"
#include "jni/table_tools/table_frame.h"
#include "table/conditional_calls.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

enum class Update { kReplaceOrDelete, kMutate, kUpdateRecord };

// The buffers of one call, read as the first of them is: direct ones in place, heap ones copied.
class CallBuffers {
 public:
  CallBuffers(JNIEnv* env, const Inode& table) : reader_(env), fid_(&table) {}

  // The key, with a zero byte after a heap key's copy. 0 or EINVAL.
  template <Update kUpdate>
  int ReadKey(jobject jkey, BufferBytes* key) {
    const bool direct = reader_.IsDirect(jkey);
    if (direct) {
      reader_.ReadDirect(jkey, key);
      if (key->bytes.data() == nullptr || key->capacity <= 0) {
        TraceDirectKey<kUpdate>(key->bytes.data(), key->capacity);
        return EINVAL;
      }
      return 0;
    }
    if (int err = reader_.CopyHeap(jkey, /*zeroAfter=*/true, key)) return err;
    if (key->arrayLength == 0) {
      TraceHeapKey<kUpdate>(key->arrayLength);
      return EINVAL;
    }
    return 0;
  }

  // A record or a condition, which must be of the key's kind. `emptyHeap` is set for a heap
  // buffer whose array is empty, which the caller traces in its own words. 0 or EINVAL.
  int ReadPart(jobject buffer, BufferBytes* part, bool* emptyHeap) {
    *emptyHeap = false;
    const bool direct = reader_.IsDirect(buffer);
    if (reader_.Mixes(direct)) {
      TRACE(JniCommon, Err,
            "Direct and heap buffers mixed in one update of %llu.%llu.%llu: the key's kind is "
            "%s",
            fid_.cid, fid_.cinum, fid_.uniq, direct ? "heap" : "direct");
      return EINVAL;
    }
    if (direct) {
      reader_.ReadDirect(buffer, part);
      if (part->bytes.data() == nullptr || part->capacity < 0) {
        TRACE(JniCommon, Err, "Invalid direct buffer for update operation %llu.%llu.%llu - %p/%lld",
              fid_.cid, fid_.cinum, fid_.uniq, static_cast<const void*>(part->bytes.data()),
              part->capacity);
        return EINVAL;
      }
      return 0;
    }
    if (int err = reader_.CopyHeap(buffer, /*zeroAfter=*/false, part)) return err;
    *emptyHeap = part->arrayLength == 0;
    return *emptyHeap ? EINVAL : 0;
  }

  const TracedFid& fid() const { return fid_; }

 private:
  template <Update kUpdate>
  void TraceDirectKey(const void* address, jlong capacity) {
    if constexpr (kUpdate == Update::kReplaceOrDelete) {
      TRACE(JniCommon, Err,
            "Invalid key for checkAndReplace/Delete operation %llu.%llu.%llu - %p/%lld", fid_.cid,
            fid_.cinum, fid_.uniq, address, capacity);
    } else if constexpr (kUpdate == Update::kMutate) {
      TRACE(JniCommon, Err, "Invalid key for checkAndMutate operation %llu.%llu.%llu -%p/%lld",
            fid_.cid, fid_.cinum, fid_.uniq, address, capacity);
    } else {
      TRACE(JniCommon, Err, "Invalid key for updateRecord operation %llu.%llu.%llu - %p/%lld",
            fid_.cid, fid_.cinum, fid_.uniq, address, capacity);
    }
  }

  template <Update kUpdate>
  void TraceHeapKey(jsize length) {
    if constexpr (kUpdate == Update::kReplaceOrDelete) {
      TRACE(JniCommon, Err,
            "Invalid key for checkAndReplace/Delete operation %llu.%llu.%llu - %lld", fid_.cid,
            fid_.cinum, fid_.uniq, length);
    } else if constexpr (kUpdate == Update::kMutate) {
      TRACE(JniCommon, Err, "Invalid key for checkAndMutate operation %llu.%llu.%llu - %lld",
            fid_.cid, fid_.cinum, fid_.uniq, length);
    } else {
      TRACE(JniCommon, Err, "Invalid key for updateRecord operation %llu.%llu.%llu - %lld",
            fid_.cid, fid_.cinum, fid_.uniq, length);
    }
  }

  BufferReader reader_;
  const TracedFid fid_;
};

struct UpdateArgs {
  TulmClient* client;
  jobject jkey;
  jobjectArray records;
  jintArray familyIds;
  jobject condition;
  bool shouldFlush;
  bool isDelete;
};

// The steps after the table checks: the buffers become byte ranges, and the common layer applies
// them to the row.
template <Update kUpdate>
int UpdateRow(JNIEnv* env, Inode& table, const UpdateArgs& args, const PinnedBytes& constraint,
              VeskJniUpdateAndGet& result) {
  const TracedFid fid(&table);
  const std::string name = table.name();
  if (args.jkey == nullptr || args.familyIds == nullptr ||
      (kUpdate != Update::kReplaceOrDelete && args.records == nullptr)) {
    TRACE(JniCommon, Err, "Invalid update request for table %s, missing %s", name,
          args.jkey == nullptr        ? "key"
          : args.familyIds == nullptr ? "family ids"
                                      : "records");
    return -EINVAL;
  }
  CallBuffers buffers(env, table);
  BufferBytes key;
  if (buffers.ReadKey<kUpdate>(args.jkey, &key) != 0) return -EINVAL;

  const PinnedInts familyIds(env, args.familyIds);
  const jsize numFamilies = familyIds.size();
  std::vector<BufferBytes> records(numFamilies);
  std::vector<StringRef> recordRefs(numFamilies);
  if (args.records != nullptr) {
    const jsize numRecords = env->GetArrayLength(args.records);
    if (numRecords != numFamilies) {
      if constexpr (kUpdate == Update::kReplaceOrDelete) {
        TRACE(JniCommon, Err, "Invalid list of family ids - expected%lld, but familyList has %lld",
              numRecords, numFamilies);
      } else {
        TRACE(JniCommon, Err,
              "Invalid list of family ids/record mutations, recs=%lld and familyList has %lld",
              numRecords, numFamilies);
      }
      return -EINVAL;
    }
    for (jsize i = 0; i < numRecords; ++i) {
      const LocalRef<> record = ElementOf(env, args.records, i);
      if (!record) continue;
      bool emptyHeap = false;
      if (buffers.ReadPart(record.get(), &records[i], &emptyHeap) != 0) {
        if (emptyHeap) {
          TRACE(JniCommon, Err, "Invalid mutation for update operation %llu.%llu.%llu - %lld",
                fid.cid, fid.cinum, fid.uniq, 0);
        }
        return -EINVAL;
      }
      recordRefs[i] = records[i].bytes;
    }
  }

  BufferBytes condition;
  if (args.condition != nullptr) {
    bool emptyHeap = false;
    if (buffers.ReadPart(args.condition, &condition, &emptyHeap) != 0) {
      if (emptyHeap && kUpdate == Update::kReplaceOrDelete) {
        TRACE(JniCommon, Err,
              "Invalid condition for checkAndReplaceDec operation %llu.%llu.%llu - %lld "
              "isDel=%lld",
              fid.cid, fid.cinum, fid.uniq, 0, args.isDelete);
      } else if (emptyHeap) {
        TRACE(JniCommon, Err, "Invalid mutation for update operation %llu.%llu.%llu - %lld",
              fid.cid, fid.cinum, fid.uniq, 0);
      }
      return -EINVAL;
    }
  }
  StringRef conditionRef = condition.bytes;

  char printable[64];
  DumpPrintableString(key.bytes, printable, sizeof printable);
  if constexpr (kUpdate == Update::kReplaceOrDelete) {
    TRACE(JniCommon, Debug, "CheckAndReplaceOrDelete key=%s", printable);
  } else if constexpr (kUpdate == Update::kMutate) {
    TRACE(JniCommon, Debug, "CheckAndMutate Key key=%s", printable);
  } else {
    TRACE(JniCommon, Debug, "updateRecord key=%s", printable);
  }
  StringRef keyRef = key.bytes;
  const int err = apiCommonUpdateAndGetRPC(
      &result, &table, args.client, args.shouldFlush, &keyRef,
      numFamilies > 0 ? recordRefs.data() : nullptr, familyIds.data(), numFamilies,
      reinterpret_cast<uint8_t*>(constraint.data()), constraint.size(), conditionRef, args.isDelete,
      kUpdate != Update::kReplaceOrDelete);
  if constexpr (kUpdate == Update::kReplaceOrDelete) {
    TRACE(JniCommon, Debug,
          "-- Exit JNI CheckAndReplaceOrDeleteRPC for %s, fid = %llu.%llu.%llu err=%lld", name,
          fid.cid, fid.cinum, fid.uniq, err);
  } else if constexpr (kUpdate == Update::kMutate) {
    TRACE(JniCommon, Debug, "-- Exit JNI CheckAndMutate for %s, fid = %llu.%llu.%llu err=%lld",
          name, fid.cid, fid.cinum, fid.uniq, err);
  } else {
    TRACE(JniCommon, Debug, "-- Exit JNI updateRecord for %s, fid = %llu.%llu.%llu err=%lld", name,
          fid.cid, fid.cinum, fid.uniq, err);
  }
  return err;
}

void TraceEntry(Inode* table, const char* native) {
  const TracedFid fid(table);
  TRACE(JniCommon, Debug, "-- Enter JNI %s -- table %s, fid = %llu.%llu.%llu", native,
        table != nullptr ? table->name() : std::string(), fid.cid, fid.cinum, fid.uniq);
}

// Records change documents: the handles must name a client and a JSON table. 0, -22 or -95.
int RefuseTable(const ClientHandle& client, const FileHandle& file, const char* native) {
  if (!client) return -client.error();
  Inode* const table = TableFor(file, native);
  if (table == nullptr) return file ? -EINVAL : -file.error();
  if (!table->json()) {
    TRACE(JniCommon, Err, "%s not supported for non-json table %s", native, table->name());
    return -EOPNOTSUPP;
  }
  return 0;
}

// Every native deletes its reference to the result object, which the adapter holds from here.
std::optional<VeskJniUpdateAndGet> ResultFor(JNIEnv* env, jobject muag, const char* native) {
  if (muag == nullptr) {
    TRACE(JniCommon, Err, "%s failed, no result object", native);
    return std::nullopt;
  }
  return std::optional<VeskJniUpdateAndGet>(std::in_place, env, muag);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_CheckAndReplaceOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jkey, jobjectArray serRecords,
    jintArray reocrdFamilyIds, jbyteArray serRowConstraint, jobject condition, jboolean shouldFlush,
    jboolean isDelete, jobject muag) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle client = ClientFor(clntPtr, "CheckAndReplaceOrDeleteRPC");
    const FileHandle file(filePtr, client, "CheckAndReplaceOrDeleteRPC");
    Inode* const table = TableOf(file);
    TraceEntry(table, "CheckAndReplaceOrDeleteRPC");
    std::optional<VeskJniUpdateAndGet> result = ResultFor(env, muag, "CheckAndReplaceOrDeleteRPC");
    if (!result) return -EINVAL;
    if (int err = RefuseTable(client, file, "CheckAndReplaceOrDeleteRPC")) return err;
    const std::string name = table->name();
    if (!isDelete && serRecords == nullptr) {
      TRACE(JniCommon, Err,
            "Invalid empty object being inserted in CheckAndReplace request for table %s", name);
      return -EINVAL;
    }
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    const PinnedBytes constraint(env, serRowConstraint);
    return UpdateRow<Update::kReplaceOrDelete>(
        env, *table,
        {client.get(), jkey, serRecords, reocrdFamilyIds, condition, shouldFlush != JNI_FALSE,
         isDelete != JNI_FALSE},
        constraint, *result);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_CheckAndMutateRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jkey, jobjectArray recordMutations,
    jintArray mutationsFamilyIds, jbyteArray serRowConstraint, jobject condition,
    jboolean shouldFlush, jobject muag) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle client = ClientFor(clntPtr, "CheckAndMutateRPC");
    const FileHandle file(filePtr, client, "CheckAndMutateRPC");
    Inode* const table = TableOf(file);
    TraceEntry(table, "CheckAndMutate");
    std::optional<VeskJniUpdateAndGet> result = ResultFor(env, muag, "CheckAndMutate");
    if (!result) return -EINVAL;
    if (int err = RefuseTable(client, file, "CheckAndMutate")) return err;
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    const PinnedBytes constraint(env, serRowConstraint);
    return UpdateRow<Update::kMutate>(env, *table,
                                      {client.get(), jkey, recordMutations, mutationsFamilyIds,
                                       condition, shouldFlush != JNI_FALSE,
                                       /*isDelete=*/false},
                                      constraint, *result);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_UpdateRecordRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jkey, jobjectArray recordMutations,
    jintArray jfamilyIds, jbyteArray serRowConstraint, jboolean shouldFlush, jobject muag) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle client = ClientFor(clntPtr, "UpdateRecordRPC");
    const FileHandle file(filePtr, client, "UpdateRecordRPC");
    Inode* const table = TableOf(file);
    // The constraint is pinned first, and so is given back on every path.
    const PinnedBytes constraint(env, serRowConstraint);
    {
      const TracedFid fid(table);
      TRACE(JniCommon, Debug, "-- Enter JNI updateRecord -- table %s,fid = %llu.%llu.%llu fam=%lld",
            table != nullptr ? table->name() : std::string(), fid.cid, fid.cinum, fid.uniq,
            LengthOf(env, jfamilyIds));
    }
    std::optional<VeskJniUpdateAndGet> result = ResultFor(env, muag, "updateRecord");
    if (!result) return -EINVAL;
    if (int err = RefuseTable(client, file, "updateRecord")) return err;
    const std::string name = table->name();
    if (table->check_and_clear_periodic_flush() != 0) return -EIO;
    const TracedFid fid(table);
    TRACE(JniCommon, Debug, "-- Enter JNI updateRecord -- table %s, fid = %llu.%llu.%llu", name,
          fid.cid, fid.cinum, fid.uniq);
    return UpdateRow<Update::kUpdateRecord>(
        env, *table,
        {client.get(), jkey, recordMutations, jfamilyIds, /*condition=*/nullptr,
         shouldFlush != JNI_FALSE, /*isDelete=*/false},
        constraint, *result);
  });
}

}  // extern "C"

}  // namespace vesk::fs::jni
