// What every streams client (producer, consumer, topic administration) shares: its own settings
// and key codec, the streams it has open, and the clusters they live on.
//
// The first client of the process connects the default cluster, whose name prefix stream names
// lose when they are normalized; the last one to close forgets it, and the next first client
// connects again with its own options.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/fid.h"
#include "client/inode.h"
#include "client/jni_types.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {

class Arena;
class FilterMsg;
class JsonRecord;
class RpcBinding;
class SubscriptionRequest;
class SubscriptionResponse;
class SubscriptionUpdateAck;
class TovrinInternalDefaults;
class TovrinTopicMetaEntry;
class TulmClient;
enum CompareOpProto : int;

// One open stream table. The client's cache holds one reference while the stream is cached, and
// each OpenStream caller one until its CloseStream; the last closes the table.
class TovrinStreamInfo {
 public:
  TovrinStreamInfo(StringRef streamName, InodeRef inode, TulmClient* client);
  TovrinStreamInfo(const TovrinStreamInfo&) = delete;
  TovrinStreamInfo& operator=(const TovrinStreamInfo&) = delete;
  ~TovrinStreamInfo();

  // Normalized.
  StringRef streamName() const { return streamName_; }
  Inode* inode() const { return inode_.get(); }
  TulmClient* tulmClient() const { return tulmclient_; }
  const Fid& fid() const { return inode_->primaryFid(); }

  void IncRefCount() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  uint32_t refCount() const { return refCount_.load(std::memory_order_acquire); }
  // True when that was the last reference: the caller deletes the entry.
  bool DecRefCount() { return refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  const std::string streamName_;
  InodeRef inode_;
  TulmClient* tulmclient_;
  std::atomic<uint32_t> refCount_ = 0;
};

// MurmurHash64A of the bytes, seed 0x7fffffff.
uint64_t TovrinStrRefHashFunction(StringRef name);
bool StringRefEquals(const StringRef* a, const StringRef* b);
uint32_t TovrinHashFid(const Fid& fid);
bool FidEquals(const Fid* a, const Fid* b);

// The schema's stream constants, shared by every client of the process.
const TovrinInternalDefaults& TovrinDefaults();
// The codec over those constants, for threads that belong to no one client.
const TovrinKeyFormat& TovrinSharedKeyFormat();

// The Java producer bindings cache a class and a method; when the last client closes with a Java
// environment, `release` lets them go.
void SetTovrinJavaCacheRelease(void (*release)(JNIEnv* env));

// Thread-safe. `openStreamMutex_` guards the three maps and is never held while a table is opened
// or a cluster connected. The process-wide state has a mutex of its own, taken before
// `openStreamMutex_` when both are needed.
class TovrinClient : public TovrinMagic {
 public:
  // `config` may be null (the defaults) and is copied; `env` is the Java caller's, or null.
  TovrinClient(const TovrinConfig* config, int32_t magic, JNIEnv* env);
  ~TovrinClient() override;

  // Releases the streams and maps; each derived client calls it once as it shuts down. The
  // destructor calls it if nobody has.
  void CloseClient(JNIEnv* env) EXCLUDES(openStreamMutex_);

  const TovrinConfig& config() const { return *config_; }
  const TovrinKeyFormat& keyFormat() const { return *keyFormat_; }

  // The default cluster, null while no client could connect it.
  static TulmClient* GetDefaultTulmClient(JNIEnv* env = nullptr);
  // "/vesk/" and the default cluster's name; empty without one.
  static std::string GetDefaultClusterPrefixInfo();

  // `streamName` without the default cluster's prefix, pointing into the given bytes; returns the
  // length of what was removed.
  static uint32_t GetNormalizedStreamName(StringRef streamName, StringRef* normalizedName);
  // Where the path inside its cluster starts: the first "/" from byte 6 of a "/vesk/" name, else
  // 0.
  static uint32_t GetIndexOfStreamPath(StringRef streamName);

  // The client of the cluster that `path` names; null when it cannot be connected, with errno the
  // connect's error (a ticket's, 20020 or 20021, among them), or EINVAL for a path that names no
  // cluster.
  TulmClient* LookupOrAddCluster(StringRef path) EXCLUDES(openStreamMutex_);

  // 0 with a reference for the caller in `*streamInfop`, or EINVAL when the stream cannot be
  // opened for any reason. A cached stream is shared with later callers. `*missing` (may be null)
  // tells whether the open failed because the cluster answered that nothing is at the stream's
  // path: a failure of any other kind leaves it false.
  [[nodiscard]] int OpenStream(StringRef streamName, bool canCache, TovrinStreamInfo** streamInfop,
                               bool* missing = nullptr) EXCLUDES(openStreamMutex_);
  // Gives the caller's reference back. `err` is the result of the work done with the stream: a
  // stale table (ESTALE, either sign) drops the stream from the cache, so that the next open
  // finds the new one.
  void CloseStream(TovrinStreamInfo* sinfo, int err) EXCLUDES(openStreamMutex_);

  void LockOpenStream() ACQUIRE(openStreamMutex_) { openStreamMutex_.Lock(); }
  void UnlockOpenStream() RELEASE(openStreamMutex_) { openStreamMutex_.Unlock(); }
  Mutex& openStreamMutex() RETURN_CAPABILITY(openStreamMutex_) { return openStreamMutex_; }
  // The name of the cached stream whose table has `fid`; empty when none.
  std::string LookupFid(const Fid& fid) EXCLUDES(openStreamMutex_);
  StringRef LookupFidUnlocked(const Fid& fid) REQUIRES(openStreamMutex_);

  // Opens the stream (the caller closes `*sinfop` with CloseStream whatever the result) and reads
  // its attributes: the id of its topic metadata family, whether topics are made on first use and
  // how many partitions they get. The last three may be null.
  [[nodiscard]] int GetStreamInodeAndDefaults(StringRef streamName, bool canCache,
                                              TovrinStreamInfo** sinfop,
                                              uint32_t* topicMetaFamilyIdp, bool* autoCreateTopicsp,
                                              int32_t* defaultFeedsPerTopicsp);

  // ---- A stream's meta server (tovrin_client_group.cc) ----
  //
  // The server of a stream's first tablet runs the stream's consumer groups.

  // The fid of the stream's first tablet.
  [[nodiscard]] int GetMetaServerTablet(StringRef streamName, Fid* fid);
  // The fid of the stream's table, which names the stream in heartbeats: the first tablet's fid
  // goes stale once that tablet is split, merged or moved, and the meta server would answer for
  // it with an error at every heartbeat.
  [[nodiscard]] int GetStreamFid(StringRef streamName, Fid* fid);
  // The binding of the master of that tablet's container.
  [[nodiscard]] int FindMetaServerBinding(StringRef streamName, RpcBinding** binding);
  // The stream is opened and closed around each call.
  [[nodiscard]] int TovrinSubscriptionRequest(StringRef streamName, SubscriptionRequest* req,
                                              SubscriptionResponse* resp);
  [[nodiscard]] int TovrinSubscriptionAck(StringRef streamName, SubscriptionUpdateAck* req);

  // Makes the Java caller's identity the thread's on the stream's cluster. Defined with the Java
  // bindings.
  [[nodiscard]] int SetThreadUserInfo(JNIEnv* env, jobject userInfo, StringRef streamName);

  // ---- Topic metadata rows (topic_meta.cc) ----
  //
  // One document row per topic, under the topic metadata key, in the family "topicMeta": the
  // topic's incarnation, change counter, deletion flag and partition ids. Rows change only by
  // conditional puts; nothing is locked here while a row is read or written.

  // Partition ids stay below this, so that they fit the three hex digits of a message key.
  static constexpr int64_t kPartitionIdLimit = 4096;

  // Reads the rows of `nTopics` topics with one multi-get. Per topic `retErrs` is 0, ENOENT for
  // no row, EIO for a row that is no topic document, or the table layer's code. `topicNames` may
  // be null unless `populateMaxSeqNum` asks for each partition's highest sequence number.
  // Returns 0, or the multi-get's error, which is then every topic's.
  [[nodiscard]] int LookupTopicMetaEntries(TovrinStreamInfo* sinfo, const StringRef* topicKeys,
                                           const StringRef* topicNames, uint32_t nTopics,
                                           bool populateMaxSeqNum,
                                           TovrinTopicMetaEntry* topicEntries, int* retErrs);
  // One row; returns its error.
  [[nodiscard]] int LookupTopicMetaEntry(TovrinStreamInfo* sinfo, StringRef topicKey,
                                         StringRef topicName, bool populateMaxSeqNum,
                                         TovrinTopicMetaEntry* topicEntry);
  // Fills `te` from a row read; false when its "topicMeta" value is no document.
  bool JsonRecToTopicMeta(TovrinStreamInfo* sinfo, StringRef topicName, JsonRecord* jrec,
                          TovrinTopicMetaEntry* te, bool populateMaxSeqNum);
  // The record that stores `te`, all of it in `arena`.
  static JsonRecord* TopicMetaEntryToJsonRec(StringRef topicKey, const TovrinTopicMetaEntry& te,
                                             Arena* arena);
  // Writes `newEntry` if the row's change counter is still `oldEntry`'s, or, for a null
  // `oldEntry`, if there is no row. 0 with `*putExecutedp` false: another writer came first, and
  // the caller reads again.
  [[nodiscard]] int CheckAndPutTopicEntry(TovrinStreamInfo* sinfo, StringRef topicKey,
                                          uint32_t topicMetaFamilyId,
                                          const TovrinTopicMetaEntry* oldEntry,
                                          const TovrinTopicMetaEntry& newEntry, bool* putExecutedp);
  // Creates the topic, or a new incarnation of a deleted one, with partitions 0 to n - 1, n being
  // `numFeeds` or, for 0, the stream's default. EEXIST (with the stored entry in `*entryp`) for a
  // live topic, EPERM for `isAutoCreate` on a stream that does not allow it, EINVAL for a bad name
  // or a partition id that would not fit a key. `entryp` may be null.
  [[nodiscard]] int CreateTopicInternal(StringRef streamName, StringRef topicName, int32_t numFeeds,
                                        bool isAutoCreate, TovrinTopicMetaEntry* entryp);

  // Conditions of conditional writes. The row exists, or with `ifExists` false does not.
  static void BuildFilterForDocExistence(FilterMsg* filter, bool ifExists, uint32_t familyId);
  // The integer field `fieldName` ("v." and the field) of family `familyId` compares to `lvalue`
  // as `op` says. Returns 0, or EINVAL when the comparison document cannot be encoded.
  [[nodiscard]] static int BuildFilterForLongValueMatch(FilterMsg* filter, CompareOpProto op,
                                                        uint32_t familyId, StringRef fieldName,
                                                        int64_t lvalue, Arena* arena);
  // Either filter holds.
  static void BuildFilterUnion(FilterMsg* dfilter, const FilterMsg& sfilter1,
                               const FilterMsg& sfilter2);

 private:
  struct StringRefHash {
    size_t operator()(StringRef name) const { return TovrinStrRefHashFunction(name); }
  };
  struct FidHash {
    size_t operator()(const Fid& fid) const { return TovrinHashFid(fid); }
  };

  TovrinStreamInfo* FindCachedLocked(StringRef normalized) REQUIRES(openStreamMutex_);
  void UncacheLocked(TovrinStreamInfo* sinfo) REQUIRES(openStreamMutex_);
  void DropReference(TovrinStreamInfo* sinfo);

  std::unique_ptr<TovrinInternalDefaults> defaults_;
  std::unique_ptr<TovrinKeyFormat> keyFormat_;
  std::unique_ptr<TovrinConfig> config_;
  Mutex openStreamMutex_;
  bool closed_ GUARDED_BY(openStreamMutex_) = false;
  // Keys point into the entries' names.
  std::unordered_map<StringRef, TovrinStreamInfo*, StringRefHash> openStreams_
      GUARDED_BY(openStreamMutex_);
  std::unordered_map<Fid, StringRef, FidHash> openFids_ GUARDED_BY(openStreamMutex_);
  std::unordered_map<std::string, TulmClient*, StringRefHash> openTulmClients_
      GUARDED_BY(openStreamMutex_);
  // What this client's connects gave, each left once as it closes. The default cluster's client
  // belongs to the process state.
  std::vector<TulmClient*> joined_ GUARDED_BY(openStreamMutex_);
};

}  // namespace vesk::fs
