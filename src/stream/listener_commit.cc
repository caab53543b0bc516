// Commits: a consumer group keeps one cursor row per topic incarnation, partition and group in the
// stream, written with a condition so that a member working from an outdated assignment cannot
// overwrite a newer member's cursor; a consumer without a group keeps its commits in memory.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/errors.h"
#include "base/scope_exit.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "dbfilters.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/diagnostics.h"
#include "rowformat/doc_value.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "stream/listener_topic_entry.h"
#include "stream/subscription_work.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

// One queued asynchronous commit. It holds one reference on each non-null partition.
struct AsyncCommitWI {
  AsyncReqBuffer::Handle handle_;
  ListenerImpl* listener_ = nullptr;
  std::vector<FeedBuffer*> feedBufArr_;
  std::vector<int64_t> offserArr_;
  ListenerCommitCallback* callback_ = nullptr;
  uint64_t chosen_ = 0;  // Its place in the order of choosing.
};

// One partition of a synchronous commit.
struct CommitCtx {
  std::string key;
  FeedBuffer* feedBuffer = nullptr;  // One reference held.
  int64_t offset = 0;
  int64_t assignSeq = 0;  // That the cursor row is written with.
  int64_t timestamp = 0;  // Of the last message read.
  uint64_t chosen = 0;    // The commit's place in the order of choosing; 0 for a start's claim.
};

// The rows of one stream in one commit.
struct CommitBatch {
  std::string streamName;  // Normalized.
  TovrinStreamInfo* sinfo = nullptr;
  FeedBuffer* feedBuf = nullptr;  // One reference held; it keeps `sinfo` open.
  uint32_t familyId = 0;
  std::unique_ptr<Arena> arena = std::make_unique<Arena>(ArenaDbg::TagTovrin);
  std::vector<CommitCtx> commitCtxList;
  std::vector<JsonRecord*> putRecList;
  std::vector<FilterMsg> filterList;
};

namespace {

// A refused write condition: another member owns the partition now.
constexpr int kConditionRefused = -1;

StringRef CopyIntoArena(Arena* arena, StringRef bytes) {
  char* copy = arena->Allocate(bytes.size() + 1);
  if (copy == nullptr) return StringRef();
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return StringRef(copy, bytes.size());
}

// The row that stores a cursor: under "cursors", the offset, the timestamp of the last message
// handed out and the assignment sequence, in this order.
JsonRecord* CursorRecord(StringRef key, int64_t offset, int64_t timestamp, int64_t assignSeq,
                         Arena* arena) {
  const TovrinInternalDefaults& d = TovrinDefaults();
  auto* record = NewInArena<JsonRecord>(arena, CopyIntoArena(arena, key), arena);
  Document* cursor = Document::Alloc(arena, /*isRoot=*/false, /*isArray=*/false);
  cursor->set(StringRef(d.fcursor()), offset);
  cursor->set(StringRef(d.ftimestamp()), timestamp);
  cursor->set(StringRef(d.fassignseqnum()), assignSeq);
  record->set(StringRef(d.cfcursors()), cursor);
  return record;
}

// What the cursor row at `key` shows of a write whose reply was lost: 0 when it holds `offset`
// and `assignSeq`, EAGAIN when it does not (the write never landed, and never will, since its call
// was given up at the server), ETIMEDOUT when the row cannot be read.
int ReadBackCursor(TovrinStreamInfo* sinfo, StringRef key, int64_t offset, int64_t assignSeq) {
  const TovrinInternalDefaults& d = TovrinDefaults();
  Arena arena(ArenaDbg::TagTovrin);
  StringRef field(d.cfcursors());
  JsonRecord* record = nullptr;
  int* errs = nullptr;
  if (sinfo->inode()->jsonGet(&arena, sinfo->tulmClient(), &key, 1, &field, 1, &errs, &record) !=
          0 ||
      (errs != nullptr && errs[0] != 0)) {
    return ETIMEDOUT;
  }
  if (record == nullptr) return EAGAIN;
  const JsonValue* value = record->getValue(field);
  if (value == nullptr || value->GetType() != FIELD_TYPE_DOCUMENT) return EAGAIN;
  int64_t storedOffset = 0;
  int64_t storedSeq = 0;
  const Document* cursor = value->GetDocument();
  const bool holds = cursor->getLong(StringRef(d.fcursor()), storedOffset) == 0 &&
                     cursor->getLong(StringRef(d.fassignseqnum()), storedSeq) == 0 &&
                     storedOffset == offset && storedSeq == assignSeq;
  return holds ? 0 : EAGAIN;
}

// A batch whose cursors the read-back shows unwritten is written again, as often.
constexpr int kCommitWrites = 3;

void CompleteWithFeeds(ListenerCommitCallback* callback, JNIEnv* env, int result,
                       std::vector<TovrinTopicFeed*>* copies, std::vector<int64_t>* offsets) {
  if (callback == nullptr) {
    for (TovrinTopicFeed* feed : *copies) delete feed;
    return;
  }
  const uint32_t n = static_cast<uint32_t>(copies->size());
  auto* feeds = new TovrinTopicFeed*[n == 0 ? 1 : n];
  auto* offs = new int64_t[n == 0 ? 1 : n];
  std::copy(copies->begin(), copies->end(), feeds);
  std::copy(offsets->begin(), offsets->end(), offs);
  copies->clear();
  callback->SetFeeds(feeds, offs, n);
  ListenerCommitCallback::Complete(callback, env, result);
}

}  // namespace

// The next turn of the member's cursor writes and reads, waited for with `listenerMtx_` let go
// meanwhile, and held to the end of its scope, which ends with the mutex held.
class ListenerImpl::CommitTurn {
 public:
  explicit CommitTurn(ListenerImpl* listener) REQUIRES(listener->listenerMtx_)
      : listener_(listener) {
    const uint64_t turn = listener_->commitTurnsTaken_++;
    while (listener_->commitTurnsEnded_ != turn) {
      listener_->commitTurnCV_.Wait(listener_->listenerMtx_);
    }
  }
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;
  ~CommitTurn() {
    ++listener_->commitTurnsEnded_;
    listener_->commitTurnCV_.SignalAll();
  }

 private:
  ListenerImpl* listener_;
};

// ---- The entry points ----

int ListenerImpl::CommitAll(JNIEnv* env, bool sync, ListenerCommitCallback* callback,
                            bool afterAsync) {
  CallInside inside(this);
  if (!config().groupId().empty()) return CommitAllToServer(env, sync, callback, afterAsync);
  return CommitAllToMemory(env, callback);
}

int ListenerImpl::CommitFeeds(JNIEnv* env, TovrinTopicFeed** feeds, const int64_t* offsets,
                              uint32_t numFeeds, bool sync, ListenerCommitCallback* callback) {
  CallInside inside(this);
  for (uint32_t i = 0; i < numFeeds; ++i) feeds[i]->Normalize();
  if (!config().groupId().empty())
    return CommitFeedsToServer(env, feeds, offsets, numFeeds, sync, callback);
  return CommitFeedsToMemory(env, feeds, offsets, numFeeds, callback);
}

int ListenerImpl::CommitAllToServer(JNIEnv* env, bool sync, ListenerCommitCallback* callback,
                                    bool afterAsync) {
  MutexLock lock(listenerMtx_);
  if (closed_) {
    TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
    lock.Unlock();
    if (callback != nullptr && !sync) {
      // Nothing was queued, so nobody else would ever let the holder go.
      callback->CleanUp(env);
      delete callback;
      return EINVAL;
    }
    std::vector<TovrinTopicFeed*> none;
    std::vector<int64_t> noOffsets;
    CompleteWithFeeds(callback, env, EINVAL, &none, &noOffsets);
    return EINVAL;
  }
  if (sync && afterAsync) WaitForEarlierAsyncCommits();
  std::vector<FeedBuffer*> feeds;
  std::vector<int64_t> offsets;
  std::vector<TovrinTopicFeed*> copies;
  for (TopicFeedToFeedBuffer::Iterator it(&subscrToFeedBufferMap_); it.IsValid(); it.Next()) {
    FeedBuffer* fb = it.Value();
    if (fb->lastReadOff() == -1 || fb->lastReadOff() + 1 == fb->commitOff() || fb->snapshotFeed())
      continue;
    fb->IncRefCount();
    feeds.push_back(fb);
    offsets.push_back(fb->lastReadOff() + 1);
    if (callback != nullptr && sync) copies.push_back(NewFeedCopy(fb->feedInfo()));
  }
  const int result = Commit(env, feeds.data(), offsets.data(), static_cast<uint32_t>(feeds.size()),
                            sync, callback);
  lock.Unlock();
  if (callback != nullptr && sync) CompleteWithFeeds(callback, env, result, &copies, &offsets);
  return result;
}

int ListenerImpl::CommitAllToMemory(JNIEnv* env, ListenerCommitCallback* callback) {
  MutexLock lock(listenerMtx_);
  int result = 0;
  std::vector<TovrinTopicFeed*> copies;
  std::vector<int64_t> offsets;
  if (closed_) {
    TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
    result = EINVAL;
  } else {
    for (TopicFeedToFeedBuffer::Iterator it(&subscrToFeedBufferMap_); it.IsValid(); it.Next()) {
      FeedBuffer* fb = it.Value();
      if (fb->lastReadOff() == -1 || fb->lastReadOff() + 1 == fb->commitOff()) continue;
      fb->setCommitOff(fb->lastReadOff() + 1);
      if (callback != nullptr) {
        copies.push_back(NewFeedCopy(fb->feedInfo()));
        offsets.push_back(fb->commitOff());
      }
    }
  }
  lock.Unlock();
  CompleteWithFeeds(callback, env, result, &copies, &offsets);
  return result;
}

int ListenerImpl::CommitFeedsToServer(JNIEnv* env, TovrinTopicFeed** feeds, const int64_t* offsets,
                                      uint32_t numFeeds, bool sync,
                                      ListenerCommitCallback* callback) {
  MutexLock lock(listenerMtx_);
  int result = 0;
  if (closed_) {
    TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
    result = EINVAL;
    if (callback != nullptr && !sync) {
      lock.Unlock();
      callback->CleanUp(env);
      delete callback;
      return result;
    }
  } else {
    if (sync) WaitForEarlierAsyncCommits();
    std::vector<FeedBuffer*> feedBufs(numFeeds, nullptr);
    for (uint32_t i = 0; i < numFeeds; ++i) {
      feedBufs[i] = subscrToFeedBufferMap_.Lookup(feeds[i]);
      if (feedBufs[i] != nullptr) feedBufs[i]->IncRefCount();
    }
    result = Commit(env, feedBufs.data(), offsets, numFeeds, sync, callback);
  }
  lock.Unlock();
  if (callback != nullptr && sync) ListenerCommitCallback::Complete(callback, env, result);
  return result;
}

int ListenerImpl::CommitFeedsToMemory(JNIEnv* env, TovrinTopicFeed** feeds, const int64_t* offsets,
                                      uint32_t numFeeds, ListenerCommitCallback* callback) {
  MutexLock lock(listenerMtx_);
  int result = 0;
  if (closed_) {
    TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
    result = EINVAL;
  } else {
    for (uint32_t i = 0; i < numFeeds; ++i) {
      if (FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feeds[i])) {
        fb->setCommitOff(offsets[i]);
      } else {
        // Nothing is kept for a partition this consumer does not read; the others are committed.
        result = ENOENT;
      }
    }
  }
  lock.Unlock();
  if (callback != nullptr && !callback->feedsSet()) {
    std::vector<TovrinTopicFeed*> copies;
    std::vector<int64_t> offs;
    for (uint32_t i = 0; i < numFeeds; ++i) {
      copies.push_back(NewFeedCopy(feeds[i]));
      offs.push_back(offsets[i]);
    }
    CompleteWithFeeds(callback, env, result, &copies, &offs);
    return result;
  }
  ListenerCommitCallback::Complete(callback, env, result);
  return result;
}

// ---- The engine ----

void ListenerImpl::WaitForEarlierAsyncCommits() {
  // A write-queue thread does not wait, since the commits waited for may need it; nor does a
  // commit's callback, which the commits queued after its own wait for.
  if (WriteQueue::OnQueueThread() || commitCallbackOnThisThread == this) return;
  const uint64_t made = asyncCommitsMade_;
  while (asyncCommitsEnded_ < made) commitCV_.Wait(listenerMtx_);
}

int ListenerImpl::Commit(JNIEnv* env, FeedBuffer** feedBuf, const int64_t* offsets,
                         uint32_t numFeeds, bool sync, ListenerCommitCallback* callback,
                         uint64_t chosen) {
  if (closed_) {
    for (uint32_t i = 0; i < numFeeds; ++i) {
      if (feedBuf[i] != nullptr) feedBuf[i]->DecRefCount();
    }
    return EINVAL;
  }
  ++commitsWriting_;
  const ScopeExit written([this]() REQUIRES(listenerMtx_) {
    if (--commitsWriting_ == 0) commitCV_.SignalAll();
  });
  if (chosen == 0) chosen = ++commitsChosen_;
  if (!sync) {
    auto* wi = new AsyncCommitWI();
    wi->listener_ = this;
    wi->feedBufArr_.assign(feedBuf, feedBuf + numFeeds);
    wi->offserArr_.assign(offsets, offsets + numFeeds);
    wi->callback_ = callback;
    wi->chosen_ = chosen;
    ++outstandingAsyncCommits_;
    ++asyncCommitsMade_;
    if (asyncCommitRunning_) {
      asyncCommits_.push_back(wi);
      return 0;
    }
    asyncCommitRunning_ = true;
    QueueAsyncCommit(wi);
    return 0;
  }

  // The cursors were chosen under the lock held since; the write waits for the commits that chose
  // theirs before, and the commit's outcomes are recorded before the next one writes.
  const CommitTurn turn(this);
  const TovrinInternalDefaults& d = TovrinDefaults();
  std::vector<std::unique_ptr<CommitBatch>> batches;
  // A partition the member no longer holds (another member's now) is not written: its commit
  // fails, and the others are committed all the same.
  bool notHeld = false;
  for (uint32_t i = 0; i < numFeeds; ++i) {
    FeedBuffer* fb = feedBuf[i];
    if (fb == nullptr) {
      notHeld = true;
      continue;
    }
    // Written since by a commit that chose after this one: its cursor stands, as it would had
    // this one written first. A record that a seek made since shares the number; one that the
    // partition was given afresh is asked too.
    const FeedBuffer* current = subscrToFeedBufferMap_.Lookup(fb->feedInfo());
    const uint64_t lastChosen =
        std::max(fb->lastCommitChosen(), current != nullptr ? current->lastCommitChosen() : 0);
    if (fb->snapshotFeed() || lastChosen > chosen) {
      fb->DecRefCount();
      continue;
    }
    TovrinTopicFeed* feed = fb->feedInfo();
    const StringRef stream = feed->normalizedStreamName();
    CommitBatch* batch = nullptr;
    for (const auto& b : batches) {
      if (b->streamName == stream) batch = b.get();
    }
    if (batch == nullptr) {
      auto fresh = std::make_unique<CommitBatch>();
      fresh->streamName = std::string(stream);
      fresh->sinfo = fb->sinfo();
      fresh->feedBuf = fb;
      fb->IncRefCount();
      // A table without the family gets id 0; the rows are built and written all the same.
      if (fresh->sinfo->inode()->GetFamilyId(*fresh->sinfo->tulmClient(), d.cfcursors().c_str(),
                                             &fresh->familyId) != 0) {
        fresh->familyId = 0;
      }
      batch = fresh.get();
      batches.push_back(std::move(fresh));
    }
    const int64_t assignSeq = fb->assignSeqNum();
    FilterMsg condition;
    FilterMsg compare;
    if (TovrinClient::BuildFilterForLongValueMatch(&compare, LESS_OR_EQUAL, batch->familyId,
                                                   StringRef(d.fassignseqnumwithv()), assignSeq,
                                                   batch->arena.get()) != 0) {
      TRACE(StreamsListener, Err, "Could not build the cursor condition for %s",
            feed->topicFullName());
    }
    if (fb->commitOff() == -1) {
      FilterMsg absent;
      TovrinClient::BuildFilterForDocExistence(&absent, /*ifExists=*/false, batch->familyId);
      TovrinClient::BuildFilterUnion(&condition, absent, compare);
    } else {
      condition = std::move(compare);
    }
    CommitCtx ctx;
    ctx.key = keyFormat_.EncodeListenerCommitOffsetKey(
        feed->topicName(), static_cast<uint32_t>(fb->parentTopic()->topicUniq()),
        feed->topicFeedID(), config().groupId());
    ctx.feedBuffer = fb;
    ctx.offset = offsets[i];
    ctx.assignSeq = assignSeq;
    ctx.timestamp = fb->lastReadOffTS();
    ctx.chosen = chosen;
    JsonRecord* record =
        CursorRecord(ctx.key, offsets[i], fb->lastReadOffTS(), assignSeq, batch->arena.get());
    TRACE(StreamsListener, Info, "Committing offset for %s as %ld lastReadOff %ld commitOff %ld",
          PrintableKey(ctx.key), static_cast<long>(assignSeq), static_cast<long>(fb->lastReadOff()),
          static_cast<long>(offsets[i]));
    batch->commitCtxList.push_back(std::move(ctx));
    batch->putRecList.push_back(record);
    batch->filterList.push_back(std::move(condition));
  }

  int result = 0;
  for (const auto& batch : batches) {
    const int err = WriteCommitBatch(batch.get());
    if (result == 0) result = err;
  }
  (void)env;
  if (result == 0 && notHeld) result = ENOENT;
  return result;
}

int ListenerImpl::WriteCommitBatch(CommitBatch* batch) {
  const size_t n = batch->putRecList.size();
  std::vector<FilterMsg*> filters(n);
  for (size_t i = 0; i < n; ++i) filters[i] = &batch->filterList[i];
  int* rowErrs = nullptr;
  bool* executed = nullptr;
  int callErr = 0;
  // A cursor whose write ended ETIMEDOUT is read back. One that never landed is written again: its
  // call was given up at the server, so no copy of it can land after the new one. Rows already
  // written get the same cursor again under the same condition.
  std::vector<bool> unknown(n);
  std::vector<int> readBack(n, 0);
  listenerMtx_.Unlock();
  for (int write = 1;; ++write) {
    callErr = std::abs(batch->sinfo->inode()->jsonCheckAndPut(
        batch->arena.get(), batch->sinfo->tulmClient(), filters.data(), batch->putRecList.data(),
        static_cast<unsigned>(n), &rowErrs, &executed));
    bool unwritten = false;
    for (size_t i = 0; i < n; ++i) {
      unknown[i] = rowErrs != nullptr ? rowErrs[i] == ETIMEDOUT : callErr == ETIMEDOUT;
      readBack[i] = 0;
      if (!unknown[i]) continue;
      const CommitCtx& ctx = batch->commitCtxList[i];
      readBack[i] = ReadBackCursor(batch->sinfo, ctx.key, ctx.offset, ctx.assignSeq);
      unwritten = unwritten || readBack[i] == EAGAIN;
    }
    if (!unwritten || write == kCommitWrites) break;
    TRACE(StreamsListener, Info, "A cursor write of stream %s was lost on its way; writing again",
          batch->streamName);
    // A record gives its documents to the call that encodes it.
    for (size_t i = 0; i < n; ++i) {
      const CommitCtx& ctx = batch->commitCtxList[i];
      batch->putRecList[i] =
          CursorRecord(ctx.key, ctx.offset, ctx.timestamp, ctx.assignSeq, batch->arena.get());
    }
  }
  listenerMtx_.Lock();
  if (callErr == ETIMEDOUT && rowErrs != nullptr) callErr = 0;  // Each row tells its own.

  int sticky = 0;
  int first = 0;
  for (size_t i = 0; i < n; ++i) {
    CommitCtx& ctx = batch->commitCtxList[i];
    int outcome = 0;
    if (unknown[i]) {
      outcome = readBack[i];
    } else if (callErr != 0) {
      outcome = callErr;
    } else if (sticky != 0) {
      outcome = sticky;
    } else if (rowErrs != nullptr && rowErrs[i] != 0) {
      outcome = std::abs(rowErrs[i]);
      sticky = outcome;
    } else if (executed != nullptr && executed[i]) {
      outcome = 0;
    } else {
      outcome = kConditionRefused;
      const Fid& fid = batch->sinfo->fid();
      TRACE(StreamsListener, Err,
            "Cursor updates failed due to checkAndPut condition for key %s on fid "
            "%llu.%llu.%llu assignSeq %ld prevCommitOffset %ld curCommitOff %ld",
            PrintableKey(ctx.key), FID_ARGS(fid), static_cast<long>(ctx.feedBuffer->assignSeqNum()),
            static_cast<long>(ctx.feedBuffer->commitOff()), static_cast<long>(ctx.offset));
    }
    // A refused condition reads as a stale assignment to the caller.
    if (first == 0 && outcome != 0) first = outcome == kConditionRefused ? ESTALE : outcome;
    if (outcome == kConditionRefused && ctx.chosen != 0) HandedOnByRefusal(ctx.feedBuffer);
    CursorCommitClbk(&ctx, outcome);
  }
  if (sticky != 0 || callErr != 0) {
    TRACE(StreamsListener, Err, "Cursor updates failed with err %d",
          callErr != 0 ? callErr : sticky);
  }
  batch->feedBuf->DecRefCount();
  batch->feedBuf = nullptr;
  return first;
}

bool ListenerImpl::MarkCursorTakenOver(FeedBuffer* feed) {
  // Only the group hands out subscribed partitions; those the caller assigned are nobody else's.
  if (!feed->subscribed() || feed->parentTopic()->type() != LG_TOPIC_SUBSCRIPTION) return false;
  StopDelivering(feed);
  feed->setCursorTakenOver(true);
  return true;
}

void ListenerImpl::DroppedFromGroup(StringRef streamName) {
  for (TopicFeedToFeedBuffer::Iterator it(&subscrToFeedBufferMap_); it.IsValid(); it.Next()) {
    FeedBuffer* feed = it.Value();
    if (feed->feedInfo()->normalizedStreamName() == streamName) (void)MarkCursorTakenOver(feed);
  }
}

void ListenerImpl::StopDeliveringWhileUnheard(StringRef streamName) {
  for (TopicFeedToFeedBuffer::Iterator it(&subscrToFeedBufferMap_); it.IsValid(); it.Next()) {
    FeedBuffer* feed = it.Value();
    if (feed->feedInfo()->normalizedStreamName() != streamName || !feed->subscribed() ||
        feed->handedOn() || feed->parentTopic()->type() != LG_TOPIC_SUBSCRIPTION) {
      continue;
    }
    StopDelivering(feed);
    feed->setUnheardAtSeq(feed->assignSeqNum());
  }
}

void ListenerImpl::HandedOnByRefusal(FeedBuffer* feed) {
  // A cursor written at a later assignment than the member's is its new owner's. A start's claim
  // is refused only because another member claimed first, which says nothing of who holds it now.
  if (!MarkCursorTakenOver(feed)) return;
  if (SubscrWorkQueue* workQ =
          perStreamSubscrWorkQMap_.Lookup(feed->feedInfo()->normalizedStreamName())) {
    workQ->OweRediscovery();
  }
}

void ListenerImpl::CursorCommitClbk(CommitCtx* ctx, int putErr) {
  if (putErr == 0) ctx->feedBuffer->setCommitOff(ctx->offset);
  // Whether the row holds this cursor or the one before is not known: the committed offset is
  // read from the row until a commit is seen to land.
  if (putErr == ETIMEDOUT) ctx->feedBuffer->setCommitOff(-1);
  if ((putErr == 0 || putErr == ETIMEDOUT) && ctx->chosen > ctx->feedBuffer->lastCommitChosen()) {
    ctx->feedBuffer->setLastCommitChosen(ctx->chosen);
  }
  ctx->feedBuffer->DecRefCount();
  ctx->feedBuffer = nullptr;
}

void ListenerImpl::QueueAsyncCommit(AsyncCommitWI* wi) {
  wi->handle_ = g_WriteQueue().ScheduleAsyncRequest([wi](JNIEnv* queueEnv) {
    wi->listener_->ProcessAsynCommitRequests(queueEnv, wi);
    delete wi;
  });
}

void ListenerImpl::ProcessAsynCommitRequests(JNIEnv* env, AsyncCommitWI* wi) {
  ListenerCommitCallback* callback = wi->callback_;
  std::vector<TovrinTopicFeed*> copies;
  std::vector<int64_t> offsets;
  int result = 0;
  {
    MutexLock lock(listenerMtx_);
    // The partitions are named while the references still hold them.
    if (callback != nullptr && !callback->feedsSet()) {
      for (size_t i = 0; i < wi->feedBufArr_.size(); ++i) {
        if (wi->feedBufArr_[i] == nullptr) continue;
        copies.push_back(NewFeedCopy(wi->feedBufArr_[i]->feedInfo()));
        offsets.push_back(wi->offserArr_[i]);
      }
    }
    result = Commit(env, wi->feedBufArr_.data(), wi->offserArr_.data(),
                    static_cast<uint32_t>(wi->feedBufArr_.size()), true, callback, wi->chosen_);
  }
  // The callback runs before the commit stops counting, so that Close returns after it; a Close
  // that the callback itself calls does not wait for it.
  if (callback != nullptr) {
    ListenerImpl* const outer = std::exchange(commitCallbackOnThisThread, this);
    if (!callback->feedsSet()) {
      CompleteWithFeeds(callback, env, result, &copies, &offsets);
    } else {
      ListenerCommitCallback::Complete(callback, env, result);
    }
    commitCallbackOnThisThread = outer;
  }
  MutexLock lock(listenerMtx_);
  // Set under the lock by the thread that queued the commit.
  wi->handle_.reset();
  // The next commit goes to the back of the queue, behind the work queued meanwhile: a consumer
  // that keeps committing would otherwise keep a queue thread for good. It still counts, so the
  // consumer outlives it.
  if (asyncCommits_.empty()) {
    asyncCommitRunning_ = false;
  } else {
    QueueAsyncCommit(asyncCommits_.front());
    asyncCommits_.pop_front();
  }
  --outstandingAsyncCommits_;
  ++asyncCommitsEnded_;
  commitCV_.SignalAll();
  callsDoneCV_.SignalAll();
}

// ---- Cursor reads ----

int ListenerImpl::FetchCursor(TovrinTopicFeed* feed, int32_t topicUniq, int64_t* offset) {
  *offset = 0;
  TRACE(StreamsListener, Debug, "---- FetchCursor entry ---");
  if (config().groupId().empty()) {
    MutexLock lock(listenerMtx_);
    FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feed);
    if (fb == nullptr) return ENOENT;
    if (fb->commitOff() == -1) return ENOMSG;
    *offset = fb->commitOff();
    return 0;
  }

  const TovrinInternalDefaults& d = TovrinDefaults();
  std::string key = keyFormat_.EncodeListenerCommitOffsetKey(
      feed->topicName(), static_cast<uint32_t>(topicUniq), feed->topicFeedID(), config().groupId());
  TovrinStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(feed->normalizedStreamName(), true, &sinfo)) return err;
  Arena arena(ArenaDbg::TagTovrin);
  StringRef id(key);
  StringRef field(d.cfcursors());
  JsonRecord* record = nullptr;
  int* errs = nullptr;
  int result = std::abs(
      sinfo->inode()->jsonGet(&arena, sinfo->tulmClient(), &id, 1, &field, 1, &errs, &record));
  if (result != 0) {
    TRACE(StreamsListener, Err, "GET operation on stream %s failed with err %s (%lld)",
          sinfo->streamName(), STRERROR(result), static_cast<long long>(result));
  } else if (errs != nullptr && errs[0] != 0) {
    result = std::abs(errs[0]);
    TRACE(StreamsListener, Err, "GET operation for topic %s failed with err %s (%lld)",
          PrintableKey(key), STRERROR(result), static_cast<long long>(result));
  } else if (record == nullptr) {
    TRACE(StreamsListener, Debug, "GET cursor for key %s returned empty rec", PrintableKey(key));
    result = ENOMSG;
  } else {
    const JsonValue* value = record->getValue(field);
    if (value == nullptr || value->GetType() != FIELD_TYPE_DOCUMENT) {
      TRACE(StreamsListener, Debug, "GET cursor for key %s returned empty rec", PrintableKey(key));
      result = EINVAL;
    } else {
      int64_t committed = 0;
      if (value->GetDocument()->getLong(StringRef(d.fcursor()), committed) != 0) {
        result = EINVAL;
      } else {
        *offset = committed;
      }
    }
  }
  TRACE(StreamsListener, Debug, "FetchCursor exit. err %d. offset %ld", result,
        static_cast<long>(*offset));
  CloseStream(sinfo, result);
  return result;
}

template <typename Ask>
bool ListenerImpl::AskWithoutLock(FeedBuffer* feed, Ask ask) {
  feed->IncRefCount();
  listenerMtx_.Unlock();
  ask();
  listenerMtx_.Lock();
  const bool held = feed->subscribed();
  feed->DecRefCount();
  return held;
}

int ListenerImpl::GetStartOffset(FeedBuffer* feed, int64_t* offset) {
  *offset = 0;
  if (!config().groupId().empty()) {
    const int32_t topicUniq = feed->parentTopic()->topicUniq();
    int64_t cursor = 0;
    int err = 0;
    // A commit of the partition lands before the read, which sees it, or after its offset is set.
    const CommitTurn turn(this);
    if (!AskWithoutLock(feed, [&] { err = FetchCursor(feed->feedInfo(), topicUniq, &cursor); })) {
      return EINVAL;
    }
    if (err == 0) {
      feed->setCommitOff(cursor);
      *offset = cursor;
      return 0;
    }
    // Only a missing cursor may fall back to the reset setting: any other failure would skip or
    // replay messages.
    if (err != ENOMSG) return StartNotKnownYet(feed, err);
  }
  TovrinTopicFeed* info = feed->feedInfo();
  // The reset policy governs only the partitions of the member's first look at its topic. One that
  // went unanswered is taken now: taken with a later assignment, it would count the partitions made
  // meanwhile as there from the start.
  if (!feed->parentTopic()->firstLookTaken() &&
      config().autoOffsetReset() != RESET_EARLIEST_OFFSET) {
    if (const int err = TakeFirstLook(feed)) return StartNotKnownYet(feed, err);
  }
  if (feed->parentTopic()->AppearedWhileSubscribed(info->topicFeedID())) {
    // Everything it holds was sent after the subscription began.
    *offset = 0;
  } else {
    switch (config().autoOffsetReset()) {
      case RESET_EARLIEST_OFFSET:
        *offset = 0;
        break;
      case RESET_NONE:
        TRACE(StreamsListener, Err,
              "Partition %d of %s:%s has no committed offset, and auto.offset.reset is none: it is "
              "read once a seek gives it a position",
              info->topicFeedID(), info->normalizedStreamName(), info->topicName());
        return ENOENT;
      case RESET_LATEST_OFFSET:
      default: {
        // The last message that was there; reading starts after it. Taken for an empty
        // partition, an end that was not learned would hand out everything before it.
        if (info->maxSeqNumAtCreate() == TovrinTopicFeed::kEndNotKnown) {
          if (const int err = MeasureEnd(feed)) return StartNotKnownYet(feed, err);
        }
        const int64_t last = info->maxSeqNumAtCreate();
        *offset = last == 0 ? 0 : last + 1;
        break;
      }
    }
  }
  // Only a partition that the group hands between its members needs its start recorded; one
  // that the application chose leaves the group's cursors as they are.
  if (feed->parentTopic()->type() != LG_TOPIC_SUBSCRIPTION) return 0;
  return ClaimStartCursor(feed, offset);
}

int ListenerImpl::StartNotKnownYet(FeedBuffer* feed, int err) {
  if (!feed->startOffsetErrorReported()) {
    feed->setStartOffsetErrorReported(true);
    AddTopicFeedToFeedWithErrorList(NewFeedCopy(feed->feedInfo()), err);
  }
  return EAGAIN;
}

int ListenerImpl::TakeFirstLook(FeedBuffer* feed) {
  ListenerTopicEntry* topic = feed->parentTopic();
  TovrinTopicMetaEntry row;
  int err = 0;
  if (!AskWithoutLock(feed, [&] { err = std::abs(ReadTopicRow(topic, &row)); })) return EINVAL;
  if (err == ENOENT || (err == 0 && row.isdeleted())) {
    topic->NoteFirstLookAbsent();
    return 0;
  }
  if (err == 0) {
    topic->NoteFirstLook(static_cast<int32_t>(row.topicuniq()),
                         std::vector<int32_t>(row.feedids().begin(), row.feedids().end()));
  }
  return err;
}

int ListenerImpl::MeasureEnd(FeedBuffer* feed) {
  const int32_t topicUniq = feed->parentTopic()->topicUniq();
  int64_t last = 0;
  int err = 0;
  if (!AskWithoutLock(feed, [&] { err = FindLastSeqNum(feed->feedInfo(), topicUniq, &last); })) {
    return EINVAL;
  }
  if (err == 0) feed->feedInfo()->SetMaxSeqNumAtCreate(last);
  return err;
}

int ListenerImpl::ClaimStartCursor(FeedBuffer* feed, int64_t* offset) {
  if (feed->snapshotFeed()) return 0;
  // The claim and the read of a cursor claimed first end before a commit of the partition writes.
  const CommitTurn turn(this);
  const TovrinInternalDefaults& d = TovrinDefaults();
  TovrinTopicFeed* info = feed->feedInfo();
  const int32_t topicUniq = feed->parentTopic()->topicUniq();
  CommitBatch batch;
  batch.streamName = std::string(info->normalizedStreamName());
  batch.sinfo = feed->sinfo();
  batch.feedBuf = feed;
  feed->IncRefCount();
  if (batch.sinfo->inode()->GetFamilyId(*batch.sinfo->tulmClient(), d.cfcursors().c_str(),
                                        &batch.familyId) != 0) {
    batch.familyId = 0;
  }
  // Only where the group has no cursor yet: a member that claimed first is followed.
  FilterMsg absent;
  TovrinClient::BuildFilterForDocExistence(&absent, /*ifExists=*/false, batch.familyId);
  CommitCtx ctx;
  ctx.key = keyFormat_.EncodeListenerCommitOffsetKey(
      info->topicName(), static_cast<uint32_t>(topicUniq), info->topicFeedID(), config().groupId());
  ctx.feedBuffer = feed;
  feed->IncRefCount();
  ctx.offset = *offset;
  ctx.assignSeq = feed->assignSeqNum();
  batch.putRecList.push_back(
      CursorRecord(ctx.key, *offset, 0, feed->assignSeqNum(), batch.arena.get()));
  batch.commitCtxList.push_back(std::move(ctx));
  batch.filterList.push_back(std::move(absent));
  TRACE(StreamsListener, Info, "Claiming start offset %ld for %s", static_cast<long>(*offset),
        PrintableKey(batch.commitCtxList[0].key));
  const int err = WriteCommitBatch(&batch);
  if (!feed->subscribed()) return EINVAL;
  if (err == 0) return 0;
  if (err == EACCES || err == EPERM || err == EROFS) {
    // A member that may not write cursors commits nothing either; it reads as it always did.
    TRACE(StreamsListener, Err, "Could not record the start of %s, err %d", info->topicFullName(),
          err);
    return 0;
  }
  if (err != ESTALE) {
    // Started unrecorded, the partition's next owner could start past what this one read: the
    // start is recorded at the fetcher's next turn.
    TRACE(StreamsListener, Debug, "Recording the start of %s failed with err %d, trying again",
          info->topicFullName(), err);
    return EAGAIN;
  }
  // Another member recorded a start first: this one starts there too.
  int64_t cursor = 0;
  int readErr = 0;
  if (!AskWithoutLock(feed, [&] { readErr = FetchCursor(info, topicUniq, &cursor); })) {
    return EINVAL;
  }
  if (readErr != 0) return EAGAIN;  // Read again at the fetcher's next turn.
  feed->setCommitOff(cursor);
  *offset = cursor;
  return 0;
}

int ListenerImpl::QueryCommitted(TovrinTopicFeed* feed, int64_t* offset) {
  CallInside inside(this);
  *offset = 0;
  feed->Normalize();
  {
    MutexLock lock(listenerMtx_);
    FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feed);
    if (fb != nullptr && fb->commitOff() != -1) {
      *offset = fb->commitOff();
      return 0;
    }
  }
  int32_t topicUniq = 0;
  if (const int err = FetchTopicUniq(feed, &topicUniq, nullptr)) return err;
  return FetchCursor(feed, topicUniq, offset);
}

int ListenerImpl::FetchTopicUniq(TovrinTopicFeed* feed, int32_t* topicUniqp,
                                 int64_t* updateSeqNum) {
  *topicUniqp = 0;
  TovrinStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(feed->normalizedStreamName(), true, &sinfo)) return err;
  const std::string key = keyFormat_.EncodeTopicMetaKey(feed->topicName());
  TovrinTopicMetaEntry entry;
  int result = LookupTopicMetaEntry(sinfo, key, feed->topicName(), false, &entry);
  if (result == 0) {
    bool hasFeed = false;
    for (int32_t id : entry.feedids()) hasFeed = hasFeed || id == feed->topicFeedID();
    if (entry.isdeleted()) {
      TRACE(StreamsListener, Debug, "Stream %s topic %s is deleted", feed->normalizedStreamName(),
            feed->topicName());
      result = ENOENT;
    } else if (!hasFeed) {
      // A partition the topic does not have is one the consumer does not read.
      TRACE(StreamsListener, Debug, "Stream %s topic %s does not have feed with id %d",
            feed->normalizedStreamName(), feed->topicName(), feed->topicFeedID());
      result = ENOENT;
    } else {
      *topicUniqp = entry.topicuniq();
      if (updateSeqNum != nullptr) *updateSeqNum = entry.updateseq();
    }
  }
  CloseStream(sinfo, result);
  return result;
}

}  // namespace vesk::fs
