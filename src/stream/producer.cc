/*
 * Routes records to per-partition send buffers and takes the producer from its first send to its
 * shutdown. A send claims pool memory, then finds a buffer through the record's cached handle or
 * through the topic map, which creates unknown topics on demand, and queues the record there. Live
 * buffers also sit on a producer-wide list, so a flush reaches those that no topic entry holds any
 * more. Shutdown depends on its order: sends drain, a last flush runs, background threads are
 * joined, topic entries and buffers are let go, jobs end, and then the producer deletes itself.
 */
#include "stream/producer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/handle_registry.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "security.pb.h"
#include "stream/producer_topic_entry.h"
#include "stream/send_buffer.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// Orders the closing of send buffers against their producer's end. Process-wide, since a buffer
// cannot keep its producer alive; never destroyed, as threads outlive main.
Mutex& BufferClosingMutex() {
  static auto* const mutex = new Mutex;
  return *mutex;
}
CondVar& BufferClosingDone() {
  static auto* const done = new CondVar;
  return *done;
}

// A budget beyond what a signed 32-bit count holds would wrap the pool's limits and break the
// comparison of pending bytes with the threshold.
uint32_t PoolSizeSetting(int64_t bytes) {
  // The clamp comes before the narrowing cast: 3221225472 becomes 2147483647, and -1 becomes 0
  // instead of 4294967295.
  return static_cast<uint32_t>(std::clamp<int64_t>(bytes, 0, INT32_MAX));
}

}  // namespace

// Maps a key to a nonnegative number that selects its partition. The same key bytes must keep
// giving the same number, or records of one key would spread over several partitions, so no step
// here can change without moving existing keys.
int32_t TovrinProducer::PartitionHash(StringRef key) {
  constexpr int32_t kSeed = static_cast<int32_t>(0x9747b28c);
  constexpr int32_t m = 0x5bd1e995;
  // Products keep their low 32 bits; unsigned arithmetic does that without overflow.
  const auto mul = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  };
  // Bytes are read as unsigned, so that a byte of 0x80 or more does not spread its sign over the
  // higher bits when it is widened.
  const auto* data = reinterpret_cast<const uint8_t*>(key.data());
  const auto length = static_cast<int32_t>(key.size());
  int32_t h = kSeed ^ length;
  int32_t i = 0;
  // Takes whole groups of four bytes. A 7-byte key goes through once, leaves with `i` at 4 and has
  // 3 bytes left for the switch; an empty key skips both.
  for (; i + 4 <= length; i += 4) {
    // Assembles the group with its first byte lowest whatever the machine's byte order: bytes 01
    // 02 03 04 give 0x04030201.
    int32_t k = static_cast<int32_t>(uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 |
                                     uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24);
    k = mul(k, m);
    k ^= k >> 24;  // Arithmetic: the sign bit is copied.
    k = mul(k, m);
    h = mul(h, m) ^ k;
  }
  // The cases fall through so that 3 leftover bytes are all mixed in before the single
  // multiplication in the last case. A key whose length is a multiple of 4 gets no such
  // multiplication.
  switch (length - i) {
    case 3:
      h ^= int32_t{data[i + 2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= int32_t{data[i + 1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= int32_t{data[i]};
      h = mul(h, m);
      break;
    default:
      break;
  }
  // `h` is signed, so these shifts copy the sign bit too; making it unsigned would change the
  // result for about half of the keys.
  h ^= h >> 13;
  h = mul(h, m);
  h ^= h >> 15;
  // Clears the sign bit, since the result serves as a partition selector: -1 becomes 2147483647.
  return h & 0x7fffffff;
}

// The pool's size is set before the step is computed, because the step derives from the pool's
// flush threshold. Threads start last, once the pool and the client id are in place.
TovrinProducer::TovrinProducer(const TovrinConfig* config, jobject javaObj, JNIEnv* env)
    : TovrinClient(config, kMagic, env),
      clientId_(this->config().clientId()),
      parallelFlushersPerPartition_(this->config().parallelFlushersPerPartition()),
      bufferMaxMillis_(this->config().bufferMaxMillis()),
      metadataMaxAgeMillis_(this->config().maxMetadataAgeMillis()) {
  bufferPool_.SetMaxPoolSz(PoolSizeSetting(this->config().bufferMaxSize()));
  // The stripes are summed once the pending bytes are within a quarter of the threshold.
  keptBackSize_.SetStep(bufferPool_.ForceFlushThreshSz() / (8 * StripedCount::kStripes));
  bufferPool_.SetProducer(this);
  // Without a configured id the client goes by the name of the user that the default cluster's
  // credentials carry. A failure here is only traced: the id stays empty and construction goes on.
  if (clientId_.empty()) {
    if (TulmClient* defaultClient = GetDefaultTulmClient(env)) {
      CredentialsMsg creds;
      if (defaultClient->AddCredentials(&creds) == 0) {
        clientId_ = GetUserName(static_cast<int>(creds.uid()));
      } else {
        TRACE(StreamsClient, Err, "TovrinProducer: get creds failed.");
      }
    } else {
      TRACE(StreamsClient, Err, "TovrinProducer: no default cluster to name the client by");
    }
  }
  TRACE(StreamsClient, Debug, "TovrinProducer (client id %s) starting", clientId_);
  StartThreads(javaObj, env);
  TRACE(StreamsClient, Info, "TovrinProducer (client id %s) %lu created", clientId_, this);
}

TovrinProducer::~TovrinProducer() = default;

// Counts the calling thread's send in one stripe, to keep concurrent senders off a single counter.
// The reference is kept, so the destructor lowers the very stripe that was raised.
TovrinProducer::SendInProgress::SendInProgress(TovrinProducer* producer)
    : producer_(producer), count_(producer->activeSends_[ThreadStripe(kSendStripes)].count) {
  count_.fetch_add(1);
}

TovrinProducer::SendInProgress::~SendInProgress() {
  // The usual path takes no lock and touches the producer no more after the decrement. If shutdown
  // begins between this check and the decrement, nobody is signalled, which is why Close waits
  // with a time-out.
  if (!producer_->shuttingDown_.load()) {
    count_.fetch_sub(1);
    return;
  }
  // Close waits: the count drops under its lock, so that Close sees it only once this is done.
  MutexLock lock(producer_->sendsMtx_);
  count_.fetch_sub(1);
  producer_->sendsDoneCV_.SignalAll();
}

int64_t TovrinProducer::ActiveSends() const {
  // A send counted after its stripe was read started after Close said so, and gives up.
  int64_t sum = 0;
  for (const SendCount& stripe : activeSends_) sum += stripe.count.load();
  return sum;
}

// Returns 0 once the record is queued, which does not mean that it has been written. A null
// record, a null or empty value, a call with neither `env` nor callback, and a producer that is
// shutting down give EINVAL.
int TovrinProducer::Send(ProducerRecordCommon* record, ProducerCallback cb, void* cbCtx,
                         jobject javaObj, JNIEnv* env) {
  // The send must be counted before `shuttingDown_` is read below. Close sets the flag first and
  // reads the counts afterwards, so either this send sees the flag or Close sees the send; the
  // other order would let a record slip in after the last flush.
  SendInProgress inProgress(this);

  if (record == nullptr || (env == nullptr && cb == nullptr) || shuttingDown_.load() ||
      record->value() == nullptr || record->valueSz() == 0) {
    TRACE(StreamsClient, Err,
          "Send:  invalid inputs record (%lu), cb (%lu), env (%lu), shuttingDown_ (%lu)", record,
          cb, env, shuttingDown_.load());
    return EINVAL;
  }
  CheckAndStartBGThreads(javaObj, env);
  // The claim covers value and key together, so a 100-byte value with a 20-byte key claims 120
  // bytes. It is taken before the buffer lookup, so a failed lookup has to give it back.
  bufferPool_.GetClaimForRecord(record->valueSz() + record->keySz(), record->claim());
  TRACE(StreamsClient, Debug, "Send: Got claim for record %lu", record);

  TovrinTopicFeed* feed = record->topicFeed();
  TovrinSendBuffer* sbuf = nullptr;
  if (feed != nullptr) {
    feed->Normalize();
    // The cached buffer comes with a reference that this call must drop, whether it uses the
    // buffer or rejects it.
    sbuf = static_cast<TovrinSendBuffer*>(feed->GetCachedSendBufferWithRefCount());
  }
  // A handle may have cached the buffer of another producer; that one is of no use here.
  if (sbuf == nullptr || sbuf->topicDeleted() || sbuf->producer() != this) {
    TRACE(StreamsClient, Debug, "Send: sendbuffer for topic is either new or not cached");
    if (sbuf != nullptr) sbuf->DecRefCount(env);
    sbuf = nullptr;
    if (int err = LookupOrPopulateSendBuffer(record, env, &sbuf)) {
      bufferPool_.ReleaseClaim(record->claim());
      return err;
    }
    // The next send through this handle can then skip the topic map.
    if (feed != nullptr) feed->SetCachedSendBufferWithRefCount(sbuf, env);
  }

  // The context is part of the record and is linked into the buffer through `next_`, so queuing
  // needs no allocation here. It is filled completely before AddRecord, after which the buffer may
  // work on it.
  RecordCallbackCtx* ctx = record->cbCtx();
  ctx->record_ = record;
  ctx->cb_ = cb;
  ctx->ctx_ = cbCtx;
  ctx->next_ = nullptr;
  const int err = sbuf->AddRecord(ctx, env);
  if (err != 0) TRACE(StreamsClient, Err, "AddRecord failed. %d", err);
  // Drops the reference held since the lookup, on success and on failure alike.
  sbuf->DecRefCount(env);
  return err;
}

// Needs `topicHashMapMtx_`, shared or exclusive. The entry comes without a reference: use it only
// under that lock, or call IncRef before letting the lock go.
ProducerTopicEntry* TovrinProducer::FindTopicLocked(StringRef fullName) {
  const auto found = topicHashMap_.find(fullName);
  return found != topicHashMap_.end() ? found->second : nullptr;
}

// On success `*sbuf` carries a reference for the caller. A topic that is unknown or marked deleted
// is created, or fetched if it exists, outside the map lock.
int TovrinProducer::LookupOrPopulateSendBuffer(ProducerRecordCommon* record, JNIEnv* env,
                                               TovrinSendBuffer** sbuf) {
  StringRef name = record->topicFullName();
  {
    ReaderLock lock(topicHashMapMtx_);
    ProducerTopicEntry* entry = FindTopicLocked(name);
    // The name is first looked up as given, which spares known topics the path check and the
    // normalizing. Records with a handle skip this step, as Send has already normalized their
    // handle.
    if (entry == nullptr && record->topicFeed() == nullptr) {
      uint32_t streamSz = 0;
      uint32_t topicSz = 0;
      if (int err = CheckFullPathIsValid(name, &streamSz, &topicSz)) {
        TRACE(StreamsClient, Err, "Send: invalid topic %s, err %d", name, err);
        return err;
      }
      GetNormalizedStreamName(name, &name);
      entry = FindTopicLocked(name);
    }
    // The buffer is picked while the reader lock is held, because the entry has no reference of
    // its own here and Close needs the writer lock to empty the map.
    if (entry != nullptr && !entry->isDeleted()) return PickSendBuffer(record, entry, env, sbuf);
  }
  TRACE(StreamsClient, Debug, "Send: auto-creating topic %s", name);
  ProducerTopicEntry* entry = nullptr;
  if (int err = FetchTopicMetadataAndPossiblyCreateTopic(name, /*create=*/true, &entry, env)) {
    TRACE(StreamsClient, Err, "Send: fetch topic metadata and create failed, err %d", err);
    return err;
  }
  const int err = PickSendBuffer(record, entry, env, sbuf);
  // Gives back the reference that the fetch took for this caller; the picked buffer has its own.
  entry->DecRef();
  return err;
}

// Leaves the caller with either 0 and a referenced buffer, or an error and null. A reference
// handed out together with an error is dropped here.
int TovrinProducer::PickSendBuffer(ProducerRecordCommon* record, ProducerTopicEntry* entry,
                                   JNIEnv* env, TovrinSendBuffer** sbuf) {
  const int err = GetPartitionAndSendBufferWithRef(record, entry, sbuf);
  if (err != 0) {
    TRACE(StreamsClient, Err, "Send: invalid partition id received.");
    if (*sbuf != nullptr) (*sbuf)->DecRefCount(env);
    *sbuf = nullptr;
  }
  return err;
}

int TovrinProducer::GetPartitionAndSendBufferWithRef(ProducerRecordCommon* record,
                                                     ProducerTopicEntry* entry,
                                                     TovrinSendBuffer** sbuf) {
  // An explicit partition wins over the key. It comes from the caller, so its range is checked,
  // and the handle is passed along with it.
  if (const int32_t id = record->topicFeedID(); id != kAnyPartition) {
    const int err =
        entry->GetSendBufferAtIndexWithRef(id, /*rangeCheck=*/true, record->topicFeed(), sbuf);
    TRACE(StreamsClient, Debug, "GetPartitionAndSendBuffer: partition %d, err %d, should cache %d",
          id, err, record->topicFeed() != nullptr && record->topicFeed()->shouldCacheSendBuffer());
    return err;
  }
  // Records with a key follow its hash. The range check is off because the hash can be any value
  // up to 2147483647, not a partition index.
  if (record->keySz() != 0) {
    const int32_t hash =
        PartitionHash(StringRef(static_cast<const char*>(record->key()), record->keySz()));
    const int err = entry->GetSendBufferAtIndexWithRef(hash, /*rangeCheck=*/false, nullptr, sbuf);
    TRACE(StreamsClient, Debug, "GetPartitionAndSendBuffer: key-hash based partition %d, err %d",
          *sbuf != nullptr ? (*sbuf)->feedindex() : -1, err);
    return err;
  }
  // With neither a partition nor a key, the entry itself chooses the buffer.
  const int err = entry->GetSendBufferForStickyRRWithRef(sbuf);
  TRACE(StreamsClient, Debug, "GetPartitionAndSendBuffer: roundrobin sticky partition %d, err %d",
        *sbuf != nullptr ? (*sbuf)->feedindex() : -1, err);
  return err;
}

// On success `*entryOut` holds a reference that the caller must drop; on failure it is null. Call
// it without `topicHashMapMtx_`, since it takes that lock exclusively after its calls to the
// servers.
int TovrinProducer::FetchTopicMetadataAndPossiblyCreateTopic(StringRef fullName, bool create,
                                                             ProducerTopicEntry** entryOut,
                                                             JNIEnv* env) {
  *entryOut = nullptr;
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (fullName.empty() || CheckFullPathIsValid(fullName, &streamSz, &topicSz) != 0) {
    TRACE(StreamsClient, Err,
          "FetchTopicMetadatAndPossiblyCreateTopic: error in parsing stream/topic name %s (%d)",
          fullName, EINVAL);
    return EINVAL;
  }
  // One separator character lies between the two names. With `streamSz` 2 and `topicSz` 1, the
  // stream is characters 0 and 1 and the topic is character 3.
  const StringRef streamName = fullName.substr(0, streamSz);
  const StringRef topicName = fullName.substr(streamSz + 1, topicSz);
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(streamName, /*canCache=*/true, &sinfo)) {
    TRACE(StreamsClient, Err,
          "FetchTopicMetadatAndPossiblyCreateTopic: error opening stream %s (%d)", streamName, err);
    return err;
  }

  auto* entry = new ProducerTopicEntry(std::string(fullName), sinfo->fid());
  TovrinTopicMetaEntry meta;
  int err = 0;
  if (create) {
    err = CreateTopicInternal(streamName, topicName, 0, /*isAutoCreate=*/true, &meta);
    // Another client, or another thread of this one, may have created the topic first. That is as
    // good as creating it, so the send goes on.
    if (err == EEXIST) {
      TRACE(StreamsClient, Debug, "Adding a topic (%s) that already exists", fullName);
      err = 0;
    } else if (err == EPERM) {
      TRACE(StreamsClient, Err,
            "Cannot send to a topic (%s) that doesn't exist. Can't create topic, "
            "autoCreateTopics disabled.",
            fullName);
    } else if (err != 0) {
      TRACE(StreamsClient, Err, "Unexpected error while creating topic %s, err %s (%lld)", fullName,
            STRERROR(err), err);
    }
    if (err != 0) {
      TRACE(StreamsClient, Err, "FetchTopicMetadatAndPossiblyCreateTopic: create topic failed %d",
            err);
    }
  } else {
    err = LookupTopicMetaEntry(sinfo, keyFormat().EncodeTopicMetaKey(topicName), topicName,
                               /*populateMaxSeqNum=*/false, &meta);
    if (err != 0) {
      TRACE(StreamsClient, Err,
            "FetchTopicMetadatAndPossiblyCreateTopic: fetch topic (%s) failed %d", fullName, err);
    }
  }
  // Both branches share this exit: the stream is closed with the error, and the new entry, which
  // is not in the map yet, goes away with its reference.
  if (err != 0) {
    CloseStream(sinfo, err);
    entry->DecRef();
    return err;
  }

  // Buffers that an update lets go are gathered here, and their references are dropped only after
  // the entry and map locks are released. Dropping the last reference closes a buffer, which may
  // still write records.
  std::vector<TovrinSendBuffer*> released;
  {
    TopicUpdate update;
    entry->LockExclTopicEntry();
    entry->UpdateTopicMetaEntry(meta, &update);
    // Only partitions from `oldCount` on get new buffers; earlier ones keep theirs and the records
    // queued in them.
    AddSendBuffersToTopicEntry(entry->streamTopicName(), streamSz, update.oldCount, entry);
    entry->UnlockExclTopicEntry();
    released = std::move(update.released);
  }

  ProducerTopicEntry* used = nullptr;
  ProducerTopicEntry* discarded = nullptr;
  {
    WriterLock lock(topicHashMapMtx_);
    // The map was not locked during the calls to the servers, so another thread may have added the
    // same topic meanwhile. Its entry stays, as sends may already use its buffers, and takes over
    // this one's metadata if that is newer and the stream is the same.
    if (ProducerTopicEntry* existing = FindTopicLocked(fullName)) {
      TRACE(StreamsClient, Debug, "Send: some other thread created the same topic");
      if (existing->fidMsg() == entry->fidMsg()) {
        TopicUpdate update;
        existing->LockExclTopicEntry();
        entry->LockSharedTopicEntry();
        existing->CopyTopicEntryIfNewer(*entry, &update);
        entry->UnlockSharedTopicEntry();
        AddSendBuffersToTopicEntry(existing->streamTopicName(), streamSz, update.oldCount,
                                   existing);
        existing->UnlockExclTopicEntry();
        released.insert(released.end(), update.released.begin(), update.released.end());
      }
      discarded = entry;
      used = existing;
    } else {
      TRACE(StreamsClient, Info, "Creating sendbuffers for topic %s, topic entry %p", fullName,
            entry);
      // The reference from the entry's construction now belongs to the map; Close drops it.
      topicHashMap_.emplace(entry->streamTopicName(), entry);
      used = entry;
    }
    // Taken under the map lock, so that a concurrent Close cannot drop the entry's last reference
    // before the caller has its own.
    used->IncRef();
  }
  if (discarded != nullptr) {
    // Nothing that the duplicate made stays behind.
    discarded->Close(&released);
    discarded->DecRef();
  }
  ReleaseBuffers(&released, env);
  CloseStream(sinfo, 0);
  *entryOut = used;
  return 0;
}

// Both callers hold the entry's exclusive lock. Buffers are appended in partition order, so that a
// buffer's position matches its index: growing from 2 partitions to 5 appends 2, 3 and 4.
void TovrinProducer::AddSendBuffersToTopicEntry(StringRef fullName, uint32_t streamNameSz,
                                                int32_t oldCount, ProducerTopicEntry* entry) {
  for (int32_t i = oldCount; i < entry->numFeeds(); ++i) {
    std::string rowKey =
        keyFormat().EncodeMsgKey(entry->topicName(), entry->FeedId(i), entry->topicUniq());
    auto* sbuf = new TovrinSendBuffer(fullName, streamNameSz, std::move(rowKey), i,
                                      entry->FeedId(i), this, entry, parallelFlushersPerPartition_);
    entry->AppendSendBuffer(sbuf);
  }
}

// Call this with no topic or map lock held, since dropping a last reference can start a write. The
// list ends up empty, so a second call on it does nothing.
void TovrinProducer::ReleaseBuffers(std::vector<TovrinSendBuffer*>* buffers, JNIEnv* env) {
  for (TovrinSendBuffer* sbuf : *buffers) sbuf->DecRefCount(env);
  buffers->clear();
}

// Asking for the count of an unknown topic goes through the same creating path as a send. A known
// topic is answered from its entry, without a call to the servers here.
int TovrinProducer::GetNumPartitions(StringRef topicFullName, int32_t* numPartitions, JNIEnv* env) {
  *numPartitions = 0;
  if (topicFullName.empty()) {
    TRACE(StreamsClient, Err, "Cannot get number of partitions for empty topic name");
    return EINVAL;
  }
  StringRef name;
  GetNormalizedStreamName(topicFullName, &name);
  ProducerTopicEntry* entry = nullptr;
  {
    ReaderLock lock(topicHashMapMtx_);
    entry = FindTopicLocked(name);
    // Keeps the entry alive once the reader lock is gone. The fetch below returns its entry with a
    // reference too, so one DecRef at the end serves both paths.
    if (entry != nullptr) entry->IncRef();
  }
  if (entry == nullptr) {
    if (int err = FetchTopicMetadataAndPossiblyCreateTopic(name, /*create=*/true, &entry, env)) {
      TRACE(StreamsClient, Err, "Cannot get number of partitions, err %d", err);
      return err;
    }
  }
  int result = 0;
  entry->LockExclTopicEntry();
  // A deleted topic gives ENOENT and leaves the count at 0; unlike a send, this call does not
  // create it again.
  if (entry->isDeleted()) {
    result = ENOENT;
  } else {
    *numPartitions = entry->numFeeds();
  }
  entry->UnlockExclTopicEntry();
  entry->DecRef();
  return result;
}

// Each registration gets a fresh number. A flush that waits for a closing buffer remembers this
// number and not the pointer, because a new buffer could be allocated at the freed address.
void TovrinProducer::RegisterSendBuffer(TovrinSendBuffer* sbuf) {
  MutexLock lock(buffersMtx_);
  sbuf->registration_ = ++registrations_;
  sbuf->allPrev_ = nullptr;
  sbuf->allNext_ = allBuffers_;
  if (allBuffers_ != nullptr) allBuffers_->allPrev_ = sbuf;
  allBuffers_ = sbuf;
}

// Reads the buffer's producer under the process-wide lock and counts the closing in the same step.
// Close then either waits for this buffer or has already orphaned it, in which case the result is
// null. Pair each call with EndBufferClosing.
TovrinProducer* TovrinProducer::BeginBufferClosing(TovrinSendBuffer* sbuf) {
  MutexLock lock(BufferClosingMutex());
  TovrinProducer* producer = sbuf->producer();
  if (producer != nullptr) ++producer->closingBuffers_;
  return producer;
}

void TovrinProducer::EndBufferClosing(TovrinProducer* producer, TovrinSendBuffer* sbuf) {
  // An orphaned buffer was already taken off the list by Close, and its producer may be gone.
  if (producer == nullptr) return;
  MutexLock lock(BufferClosingMutex());
  // Unregistering comes before the signal, so that a flush woken by it no longer finds this
  // buffer's number. It also fixes the lock order: the closing mutex first, then the producer's
  // bucket and list mutexes.
  producer->UnregisterSendBuffer(sbuf);
  // Under the lock: Close deletes the producer once it sees the count drop. A flush may wait
  // for this buffer in particular.
  --producer->closingBuffers_;
  BufferClosingDone().SignalAll();
}

bool TovrinProducer::AnyRegistered(const std::vector<uint64_t>& registrations) {
  MutexLock lock(buffersMtx_);
  for (TovrinSendBuffer* sbuf = allBuffers_; sbuf != nullptr; sbuf = sbuf->allNext_) {
    if (std::find(registrations.begin(), registrations.end(), sbuf->registration_) !=
        registrations.end()) {
      return true;
    }
  }
  return false;
}

void TovrinProducer::UnregisterSendBuffer(TovrinSendBuffer* sbuf) {
  {
    MutexLock lock(bucketsMtx_);
    // An index of -1 means that the buffer is in no size bucket. Only a buffer in a bucket has its
    // bytes in the producer's total, so only then are they subtracted.
    if (sbuf->inBucketsIndex_ != -1) {
      flushPendingSize_ -= sbuf->flushPendingSize_;
      RemoveSendBufferFromSizeBucket(sbuf);
    }
    sbuf->flushPendingSize_ = 0;
  }
  MutexLock lock(buffersMtx_);
  if (sbuf->allPrev_ != nullptr) {
    // A buffer without a predecessor is either the head or not on the list at all. The check
    // against the head tells them apart, so unlinking a buffer that is already off the list
    // changes nothing.
    sbuf->allPrev_->allNext_ = sbuf->allNext_;
  } else if (allBuffers_ == sbuf) {
    allBuffers_ = sbuf->allNext_;
  }
  if (sbuf->allNext_ != nullptr) sbuf->allNext_->allPrev_ = sbuf->allPrev_;
  sbuf->allPrev_ = sbuf->allNext_ = nullptr;
}

void TovrinProducer::FlushAllBuffers(JNIEnv* env) {
  // Every live buffer, including those that a refresh let go while a handle still caches them.
  std::vector<TovrinSendBuffer*> buffers;
  // A buffer without references is closing: its last records may be written only now, by the
  // thread that let it go.
  std::vector<uint64_t> closing;
  {
    MutexLock lock(buffersMtx_);
    for (TovrinSendBuffer* sbuf = allBuffers_; sbuf != nullptr; sbuf = sbuf->allNext_) {
      // Succeeds only while someone still holds the buffer. The reference keeps it alive after the
      // list lock is released, so the flushing below runs without that lock.
      if (sbuf->TryIncRefCount()) {
        buffers.push_back(sbuf);
      } else {
        closing.push_back(sbuf->registration_);
      }
    }
  }
  TRACE(StreamsClient, Debug, "Flush: got all the topics to flush, number of send buffers %lu",
        buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    TRACE(StreamsClient, Debug, "Flush: flush, number of send buffers %lu", buffers.size() - i);
    buffers[i]->Flush(env);
    // This may be the last reference, in which case the buffer closes on this thread.
    buffers[i]->DecRefCount(env);
  }
  if (closing.empty()) return;
  TRACE(StreamsClient, Debug, "Flush: waiting for %lu send buffers that are closing",
        closing.size());
  MutexLock lock(BufferClosingMutex());
  while (AnyRegistered(closing)) BufferClosingDone().Wait(BufferClosingMutex());
}

// Waits for the records queued in the live buffers and for buffers already closing. Returns EINVAL
// once Close has done its own flush, and EDEADLK inside a record callback of this producer.
int TovrinProducer::Flush(JNIEnv* env) {
  if (shuttingDownNoMoreFlushes_.load()) {
    TRACE(StreamsClient, Err, "Flush:  shutting down producer, cannot flush anymore.");
    return EINVAL;
  }
  // The callback's own job holds its partition's turn until its callbacks return.
  if (CallingBack::OnThisThread(this)) {
    TRACE(StreamsClient, Err,
          "Flush: called from a record callback of this producer, which it would wait for: "
          "refused");
    return EDEADLK;
  }
  TRACE(StreamsClient, Debug, "Flush: starting to collect send buffers");
  FlushAllBuffers(env);
  TRACE(StreamsClient, Debug, "Flush: flushed send buffers");
  return 0;
}

// Pairs with JobEnded. Close waits for this count to reach zero before it deletes the producer, so
// a job must be counted before it can touch the producer.
void TovrinProducer::JobStarted() {
  MutexLock lock(jobsMtx_);
  ++jobsInFlight_;
}

void TovrinProducer::JobEnded() {
  MutexLock lock(jobsMtx_);
  // Under the lock: Close may delete the producer as soon as it sees the count drop.
  if (--jobsInFlight_ == 0) jobsDoneCV_.SignalAll();
}

int TovrinProducer::HandleClose::Begin(const void* handle, const HandleKind& kind) {
  // The callback refers to this object, so the object must live until the promise is set; Finish
  // makes sure of that by waiting.
  return CloseHandleWhenFree(handle, kind, [this] { callsLeft_.set_value(); });
}

// Call it once for each object: a promise hands out its future a single time and throws on a
// second request. After a result of 0 the producer must not be used.
int TovrinProducer::HandleClose::Finish(TovrinProducer* producer, JNIEnv* env) {
  std::future<void> callsLeft = callsLeft_.get_future();
  const int err = producer->Close(env, [&] { callsLeft.wait(); });
  // A Close that refuses returns without waiting, and the last call to leave still sets the
  // promise.
  callsLeft.wait();
  return err;
}

// Deletes the producer on success, so it must have been created with new and nobody may use it
// afterwards. A refusal with EDEADLK comes before any state changes.
int TovrinProducer::Close(JNIEnv* env, const std::function<void()>& afterSends) {
  // Its flush would wait for the calling callback, and the callback's job outlives the producer.
  if (CallingBack::OnThisThread(this)) {
    TRACE(StreamsClient, Err,
          "Close: called from a record callback of this producer, which it would wait for: "
          "refused, the producer stays open");
    return EDEADLK;
  }
  {
    // Checking and setting the flag under one lock lets a single caller go on. A second one gets 0
    // at once, perhaps before the first has finished.
    MutexLock lock(shutdownMtx_);
    if (shuttingDown_.load()) return 0;
    shuttingDown_.store(true);
  }
  {
    // Sends that got past the check finish first, so that the last flush finds their records.
    // One that waits for memory may need partly filled batches written; one that ends unseen
    // ends the wait at its time-out.
    MutexLock lock(sendsMtx_);
    while (ActiveSends() > 0) {
      if (!sendsDoneCV_.WaitFor(sendsMtx_, 10ms)) {
        // Ending sends need this mutex to report that they are done, and the flush can take long,
        // so it runs with the mutex released.
        MutexUnlock unlock(sendsMtx_);
        FlushAllBuffers(env);
      }
    }
  }
  // Runs after the counted sends have ended and before the last flush, so records queued by calls
  // that it waits for are still written.
  if (afterSends) afterSends();
  // Must come before `shuttingDownNoMoreFlushes_` is set, as Flush would otherwise refuse and
  // queued records would not be written here.
  Flush(env);
  shuttingDownNoMoreFlushes_.store(true);

  // The background threads are joined before any buffer or entry is released, so they cannot run
  // into state that is being torn down.
  if (timeBasedFlusherStarted_.load()) {
    TRACE(StreamsClient, Debug, "Close() %lu: waiting for time-based flusher", this);
    {
      MutexLock lock(timeBasedFlusherMtx_);
      shutdownTimeBasedFlusherCV_.SignalAll();
    }
    pthread_join(timeBasedFlusher_, nullptr);
  }
  if (topicMetadataRefresherStarted_.load()) {
    TRACE(StreamsClient, Debug, "Close() %lu: waiting for topic-metadata refresher", this);
    {
      MutexLock lock(topicMetadataRefresherMtx_);
      topicMetadataRefresherCV_.SignalAll();
    }
    pthread_join(topicMetadataRefresher_, nullptr);
  }

  TRACE(StreamsClient, Debug, "Close() %lu: releasing send buffers", this);
  std::vector<TovrinSendBuffer*> released;
  std::vector<ProducerTopicEntry*> entries;
  {
    // The entries move to a local list, so that closing them does not happen under the map lock.
    // Each keeps the map's reference until the DecRef in the loop below.
    WriterLock lock(topicHashMapMtx_);
    for (const auto& [name, entry] : topicHashMap_) entries.push_back(entry);
    topicHashMap_.clear();
  }
  for (ProducerTopicEntry* entry : entries) {
    entry->Close(&released);
    entry->DecRef();
  }
  ReleaseBuffers(&released, env);
  // Buffers a handle still caches: flushed above and idle, they must not reach this producer when
  // the handle lets them go.
  FlushAllBuffers(env);
  {
    // Buffers that began closing before this still reach the producer; later ones find none.
    MutexLock closing(BufferClosingMutex());
    while (closingBuffers_ > 0) BufferClosingDone().Wait(BufferClosingMutex());
    // Taken inside the closing mutex, the same order as in EndBufferClosing; the reverse could
    // deadlock.
    MutexLock lock(buffersMtx_);
    while (TovrinSendBuffer* sbuf = allBuffers_) {
      allBuffers_ = sbuf->allNext_;
      sbuf->allPrev_ = sbuf->allNext_ = nullptr;
      // Cuts the buffer's tie to this producer, so a handle that still caches it can let it go
      // after the producer is deleted.
      sbuf->Orphan();
    }
  }
  {
    // Last wait before the deletion: a job may still be returning from its callbacks although its
    // records are already flushed.
    MutexLock lock(jobsMtx_);
    while (jobsInFlight_ > 0) jobsDoneCV_.Wait(jobsMtx_);
  }
  TRACE(StreamsClient, Debug, "Close() %lu: finished", this);
  CloseClient(env);
  TRACE(StreamsClient, Debug, "CloseClient() finished");
  delete this;
  return 0;
}

}  // namespace vesk::fs
