// The poll: which partitions it serves and in which order, how their rows become messages of a
// result set, how long it waits; and the positions the application sets and reads.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "client/tulm_client.h"
#include "rowformat/doc_value.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "stream/listener_topic_entry.h"
#include "stream/message_fetcher.h"
#include "stream/result_set.h"
#include "tovrinserver.pb.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// The key of the partition's last possible message row, from which a range statistic finds the
// last sequence number in one tablet.
constexpr int64_t kLastSeqKeySeq = 0x7ffffffffffffffe;

}  // namespace

TovrinTopicFeed* NewFeedCopy(TovrinTopicFeed* feed) {
  const StringRef fullName = feed->topicFullName();
  const uint32_t streamSz = static_cast<uint32_t>(feed->normalizedStreamName().size());
  const uint32_t topicSz = static_cast<uint32_t>(feed->topicName().size());
  auto* copy = new TovrinTopicFeed(fullName, streamSz, topicSz, feed->topicFeedID(), true, false);
  copy->Normalize();
  return copy;
}

// ---- Poll ----

int ListenerImpl::Poll(ListenerResultSet* resultSet, int64_t timeoutMs) {
  CallInside inside(this);
  Scanner::BufferInfo* emptied = nullptr;
  const int result = PollUntilDone(resultSet, timeoutMs, &emptied);
  // The buffers this poll emptied are freed here, outside the lock, as soon as their bytes are back
  // in the budget: left for a fetcher thread that waits for memory or in a held fetch, they would
  // pile up while helpers fetch more.
  ReleaseMemForBufferList(emptied);
  return result;
}

int ListenerImpl::PollUntilDone(ListenerResultSet* resultSet, int64_t timeoutMs,
                                Scanner::BufferInfo** emptied) {
  const uint64_t start = MonotonicMillis();
  const int64_t timeout = std::max<int64_t>(timeoutMs, 0);
  const int64_t fetchMaxWait = config().fetchMaxWaitMs();
  bool reportsMoved = false;
  MutexLock lock(listenerMtx_);
  ScopeExit takeEmptied([&] { *emptied = GetFreedBuffers(); });
  while (true) {
    wakeup_ = false;
    if (closed_) {
      TRACE(StreamsListener, Err, "Poll failed as ListenerImpl is marked for close");
      return EINVAL;
    }
    if (firstPollPending_) {
      firstPollPending_ = false;
      if (timeout == 0) return 0;
    }
    if (!reportsMoved) {
      MoveErrorListToResultSet(resultSet);
      reportsMoved = true;
    }
    PollLockHeld(resultSet);

    const int64_t elapsed = static_cast<int64_t>(MonotonicMillis() - start);
    if (!resultSet->ShouldWaitForMoreRows(elapsed >= fetchMaxWait)) return 0;
    int64_t wait = kUnlimitedPollWaitMs;
    if (timeout != 0) {
      if (elapsed >= timeout) {
        TRACE(StreamsListener, Debug, "Poll took %lld ms, exceeded timeout %lld ms.",
              static_cast<long long>(elapsed), static_cast<long long>(timeout));
        return 0;
      }
      wait = std::min(timeout - elapsed, kMaxPollWaitMs);
    }
    listenerFetchDataCv_.WaitUntil(listenerMtx_, DeadlineAfter(std::chrono::milliseconds(wait)));
    if (wakeup_) return EINTR;
  }
}

void ListenerImpl::MoveErrorListToResultSet(ListenerResultSet* resultSet) {
  for (TovrinTopicFeedErrorElem& elem : feedWithErrorList_) {
    ListenerResultSetFeed* rfeed = resultSet->LookupOrCreateFeed(elem.topicFeed, nullptr);
    if (elem.error == kEndOfPartitionReport) {
      bool bufferFull = false;
      (void)resultSet->AddMessage(rfeed, BinaryValue{}, BinaryValue{}, StringRef(), 0, 0,
                                  &bufferFull);
    } else {
      rfeed->setError(elem.error);
    }
    resultSet->AddFreedTopicFeed(elem.topicFeed);
  }
  feedWithErrorList_.clear();
}

void ListenerImpl::PollLockHeld(ListenerResultSet* resultSet) {
  // Partitions that come onto the list during the walk wait for the next poll.
  FeedBuffer* const tail = hasDataTail_;
  int64_t freedBytes = 0;
  bool bufferFull = false;
  for (FeedBuffer* fb = hasDataHead_; fb != nullptr && !bufferFull;) {
    FeedBuffer* const next = fb->hdnext_;
    const bool wasTail = fb == tail;
    ServeFeed(resultSet, fb, &freedBytes, &bufferFull);
    if (wasTail) break;
    fb = next;
  }
  ReleaseBufferMemClaim(freedBytes);
}

void ListenerImpl::ServeFeed(ListenerResultSet* resultSet, FeedBuffer* fb, int64_t* freedBytes,
                             bool* bufferFull) {
  TovrinTopicFeed* const feed = fb->feedInfo();
  ListenerResultSetFeed* rfeed = resultSet->LookupOrCreateFeed(feed, fb);
  // On the error paths the partition keeps its place and is tried again at the next poll.
  if (fb->error() != 0) {
    rfeed->setError(fb->error());
    return;
  }
  Scanner* scanner = fb->scanner();
  if (scanner == nullptr) {
    RemoveFeedFromHasDataList(fb);
    return;
  }
  while (true) {
    ScannedRow* row = nullptr;
    int32_t freed = 0;
    Scanner::BufferInfo* emptied = nullptr;
    const int err = scanner->GetRowFromBuffer(&row, &freed, &emptied);
    if (emptied != nullptr) AddToFreedBuffers(emptied);
    *freedBytes += freed;
    if (err != 0) {
      rfeed->setError(std::abs(err));
      // A failed scan or tablet lookup is reported once. The scanner's request still starts
      // after the last row it holds, so the next poll hands the partition back to its fetcher,
      // and a rescan looks its tablet up again; kept, the error would stop the partition for good.
      (void)scanner->ResumeAfterError();
      return;
    }
    if (row == nullptr) break;
    if (row->err != 0) {
      // A row the decoder refused holds no message that could be read: report it once and go on
      // after it.
      TRACE(StreamsListener, Err,
            "StreamName:[%s] TopicName:[%s] TopicFeedId %d has an undecodable row, err %d",
            feed->normalizedStreamName(), feed->topicName(), feed->topicFeedID(), row->err);
      rfeed->setError(EINVAL);
      scanner->Advance();
      return;
    }
    const int added = AddScannedRow(resultSet, rfeed, fb, row, bufferFull);
    if (added == 0) {
      scanner->Advance();
      if (fb->error() != 0) {
        rfeed->setError(fb->error());
        return;
      }
      continue;
    }
    TRACE(StreamsListener, Debug, "StreamName:[%s] TopicName:[%s] TopicFeedId %d hit %d error",
          feed->normalizedStreamName(), feed->topicName(), feed->topicFeedID(), added);
    if (added == ENOSPC) break;
    rfeed->setError(added);
    return;
  }

  RemoveFeedFromHasDataList(fb);
  bool needsRefill = true;
  bool hasMoreRows = true;
  // A poll never waits behind a page being stored; a busy scanner counts as one with rows.
  if (scanner->fetchMutex().TryLock()) {
    needsRefill = scanner->NeedsRefill();
    hasMoreRows = scanner->HasFetchedBuffers() || scanner->HasMoreRows();
    scanner->fetchMutex().Unlock();
  }
  if (needsRefill) {
    if (MessageFetcher* fetcher = LookupFetcher(fb->bindings(), fb->numBindings(), fb->tulmClnt()))
      fetcher->AddToActiveFeeds(fb);
  }
  if (hasMoreRows) {
    AddFeedToHasDataList(fb);
    return;
  }
  ReportEndOfPartition(fb);
}

void ListenerImpl::ReportEndOfPartition(FeedBuffer* fb) {
  TovrinTopicFeed* const feed = fb->feedInfo();
  Scanner* scanner = fb->scanner();
  if (config().zeroOffsetOnEof() && scanner->nemptyscans() > 0 &&
      fb->lastEOFOff() < fb->lastReadOff()) {
    TRACE(StreamsListener, Debug,
          "Feed Stream: [%s] Topic: [%s] feedid %d adding EOF with nemptyscans %d lastEOFOff %lld",
          feed->normalizedStreamName(), feed->topicName(), feed->topicFeedID(),
          scanner->nemptyscans(), static_cast<long long>(fb->lastEOFOff()));
    if (feedWithErrorList_.size() < kMaxErrorListForEof)
      AddTopicFeedToFeedWithErrorList(NewFeedCopy(feed), kEndOfPartitionReport);
    fb->setLastEOFOff(fb->lastReadOff());
  }
  if (TRACE_ENABLED(StreamsListener, Debug)) {
    TRACE(StreamsListener, Debug,
          "No data for Feed Stream: [%s] Topic: [%s] feedid %d to binding %p",
          feed->normalizedStreamName(), feed->topicName(), feed->topicFeedID(),
          fb->numBindings() > 0 ? static_cast<const void*>(fb->bindings()[0]) : nullptr);
    char key[256];
    if (scanner->fetchMutex().TryLock()) {
      DumpPrintableString(scanner->scanReq().startkey(), key, sizeof(key));
      scanner->fetchMutex().Unlock();
    } else {
      key[0] = '\0';
    }
    TRACE(StreamsListener, Debug, "StartKey and lastreadoffset %s-%llx", key,
          static_cast<unsigned long long>(fb->lastReadOff()));
  }
}

int ListenerImpl::AddScannedRow(ListenerResultSet* resultSet, ListenerResultSetFeed* resultFeed,
                                FeedBuffer* feed, ScannedRow* srow, bool* exceededMaxBufSizep) {
  StringRef producer;
  if (srow->producerJson != nullptr && IsBytesType(srow->producerJson->GetType()))
    producer = srow->producerJson->GetStringValue().view();
  for (int32_t i = 0; i < srow->numMsgs; ++i) {
    const int64_t offset = srow->seq + i;
    if (offset < feed->startOff()) continue;
    if (feed->lastReadOff() != -1 && offset <= feed->lastReadOff()) continue;
    const int err =
        resultSet->AddMessage(resultFeed, srow->keyBinaryValues[i], srow->valueBinaryValues[i],
                              producer, offset, srow->timestamp, exceededMaxBufSizep);
    if (err != 0) return err;
    feed->setLastReadOff(offset);
    feed->setLastReadOffTS(srow->timestamp);
  }
  return 0;
}

// ---- The has-data list, reports and freed buffers ----

void ListenerImpl::AddFeedToHasDataList(FeedBuffer* feed) {
  if (!feed->subscribed() || !feed->pollingEnabled() || feed->handedOn() || feed->hasData()) {
    return;
  }
  feed->hdnext_ = nullptr;
  feed->hdprev_ = hasDataTail_;
  if (hasDataTail_ != nullptr) {
    hasDataTail_->hdnext_ = feed;
  } else {
    hasDataHead_ = feed;
  }
  hasDataTail_ = feed;
  feed->setHasData(true);
}

void ListenerImpl::RemoveFeedFromHasDataList(FeedBuffer* feed) {
  if (!feed->hasData()) return;
  if (feed->hdprev_ != nullptr) {
    feed->hdprev_->hdnext_ = feed->hdnext_;
  } else {
    hasDataHead_ = feed->hdnext_;
  }
  if (feed->hdnext_ != nullptr) {
    feed->hdnext_->hdprev_ = feed->hdprev_;
  } else {
    hasDataTail_ = feed->hdprev_;
  }
  feed->hdnext_ = nullptr;
  feed->hdprev_ = nullptr;
  feed->setHasData(false);
}

void ListenerImpl::StopDelivering(FeedBuffer* feed) {
  if (feed->handedOn() || !feed->subscribed()) return;
  TRACE(StreamsListener, Info,
        "StreamName:[%s] TopicName:[%s] TopicFeedId %d is another member's now: its messages are "
        "no longer handed out",
        feed->feedInfo()->normalizedStreamName(), feed->feedInfo()->topicName(),
        feed->feedInfo()->topicFeedID());
  feed->setHandedOn(true);
  RemoveFeedFromHasDataList(feed);
}

void ListenerImpl::ResumeDelivering(FeedBuffer* feed) {
  feed->setUnheardAtSeq(-1);
  if (!feed->handedOn()) return;
  feed->setHandedOn(false);
  // The poll serves what its scanner holds and sends it back to its fetcher when it runs dry.
  if (feed->scanner() != nullptr) AddFeedToHasDataList(feed);
}

void ListenerImpl::StopDeliveringWhatTheUpdateTakes(ListenerTopicEntry* topic) {
  const SubscriptionUpdateWorkItem* update = topic->updateWorkItem();
  // A topic that is gone, or comes as a new incarnation, has partitions that nobody else reads.
  if (update == nullptr || update->err != 0 ||
      (topic->IsTopicUniqInited() && update->topicUniq != topic->topicUniq())) {
    return;
  }
  for (uint32_t i = 0; i < topic->nFeeds(); ++i) {
    TovrinTopicFeed* feed = topic->feeds()[i];
    if (std::ranges::find(update->feedArr, feed->topicFeedID()) != update->feedArr.end()) continue;
    FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feed);
    if (fb != nullptr && fb->parentTopic() == topic) StopDelivering(fb);
  }
}

void ListenerImpl::AddTopicFeedToFeedWithErrorList(TovrinTopicFeed* topicFeed, int32_t error) {
  topicFeed->Normalize();
  feedWithErrorList_.push_back(TovrinTopicFeedErrorElem{topicFeed, error});
}

void ListenerImpl::AddToFreedBuffers(Scanner::BufferInfo* binfo) {
  if (binfo == nullptr) return;
  Scanner::BufferInfo* last = binfo;
  while (last->bnext_ != nullptr) last = last->bnext_;
  last->bnext_ = freedBuffers_;
  freedBuffers_ = binfo;
}

Scanner::BufferInfo* ListenerImpl::GetFreedBuffers() {
  return std::exchange(freedBuffers_, nullptr);
}

void ListenerImpl::ReleaseMemForBufferList(Scanner::BufferInfo* bufList) {
  Scanner::FreeBufferList(bufList);
}

// ---- Positions ----

int ListenerImpl::FindLastSeqNum(TovrinTopicFeed* feed, int32_t topicUniq, int64_t* seqNum) {
  *seqNum = 0;
  TovrinStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(feed->normalizedStreamName(), true, &sinfo)) return err;
  if (topicUniq == 0) {
    CloseStream(sinfo, ENOENT);
    return ENOENT;
  }
  const std::string start = keyFormat_.EncodeMsgKey(
      feed->topicName(), feed->topicFeedID(), static_cast<uint32_t>(topicUniq), kLastSeqKeySeq);
  const std::string end = keyFormat_.EncodeMsgKey(feed->topicName(), feed->topicFeedID(),
                                                  static_cast<uint32_t>(topicUniq));
  TopicFeedStatInfo stat;
  int err = std::abs(sinfo->tulmClient()->TovrinTopicFeedStat(*sinfo->inode(), start, end, &stat));
  if (err == 0) *seqNum = stat.maxseq();
  CloseStream(sinfo, err);
  return err;
}

int ListenerImpl::Seek(TovrinTopicFeed** feeds, const int64_t* offsets, uint32_t numFeeds) {
  CallInside inside(this);
  std::vector<int64_t> targets(offsets, offsets + numFeeds);
  std::vector<int32_t> uniqs(numFeeds, 0);
  {
    MutexLock lock(listenerMtx_);
    for (uint32_t i = 0; i < numFeeds; ++i) {
      feeds[i]->Normalize();
      FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feeds[i]);
      if (fb == nullptr) {
        TRACE(StreamsListener, Err, "Seek called on unsubscribed partitions");
        return ENOENT;
      }
      uniqs[i] = fb->parentTopic()->topicUniq();
    }
  }
  int result = 0;
  for (uint32_t i = 0; i < numFeeds; ++i) {
    if (targets[i] != INT64_MAX) continue;
    int64_t last = 0;
    const int err = FindLastSeqNum(feeds[i], uniqs[i], &last);
    if (err != 0) {
      // The partition stays as it is.
      if (result == 0) result = err;
      continue;
    }
    targets[i] = last + 1;
  }

  MutexLock lock(listenerMtx_);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    FeedBuffer* old = subscrToFeedBufferMap_.Lookup(feeds[i]);
    if (old == nullptr || targets[i] == INT64_MAX) continue;
    FeedBuffer* fresh = nullptr;
    // The new record makes its own copy of the partition's handle.
    if (const int err =
            CreateNewFeedBuffer(old->feedInfo(), old->parentTopic(), &targets[i], &fresh)) {
      TRACE(StreamsListener, Err, "CreateNewFeedBuffer failed with err: %d", err);
      return result != 0 ? result : err;
    }
    // A paused partition stays paused: its new record is not fetched until it is resumed.
    fresh->set_pollingEnabled(old->pollingEnabled());
    // Nor does a partition the member has learnt is another's come back by a seek.
    fresh->setHandedOn(old->handedOn());
    fresh->setCursorTakenOver(old->cursorTakenOver());
    fresh->setUnheardAtSeq(old->unheardAtSeq());
    // Commits chosen before the seek still come after those that were written since.
    fresh->shareLastCommitChosen(*old);
    RemoveFeedFromSubcriptionMap(feeds[i]);
    AddFeedBufferToSubscriptionMap(fresh, &targets[i]);
  }
  return result;
}

int ListenerImpl::QueryPosition(TovrinTopicFeed* feed, int64_t* offset) {
  CallInside inside(this);
  *offset = 0;
  feed->Normalize();
  MutexLock lock(listenerMtx_);
  FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feed);
  if (fb == nullptr) {
    TRACE(StreamsListener, Err, "Positioned queried for a unsubscribed feed");
    return ENOENT;
  }
  return fb->getNextSeqNum(offset);
}

void ListenerImpl::SetPolling(TovrinTopicFeed** feeds, uint32_t numFeeds,
                              void (MessageFetcher::*change)(FeedBuffer*)) {
  for (uint32_t i = 0; i < numFeeds; ++i) {
    feeds[i]->Normalize();
    FeedBuffer* fb = subscrToFeedBufferMap_.Lookup(feeds[i]);
    if (fb == nullptr || !fb->subscribed()) continue;
    if (MessageFetcher* fetcher = LookupFetcher(fb->bindings(), fb->numBindings(), fb->tulmClnt()))
      (fetcher->*change)(fb);
  }
}

void ListenerImpl::DisablePolling(TovrinTopicFeed** feeds, uint32_t numFeeds) {
  SetPolling(feeds, numFeeds, &MessageFetcher::DisablePolling);
}

void ListenerImpl::EnablePolling(TovrinTopicFeed** feeds, uint32_t numFeeds) {
  SetPolling(feeds, numFeeds, &MessageFetcher::EnablePolling);
}

int ListenerImpl::Pause(TovrinTopicFeed** feeds, uint32_t numFeeds) {
  CallInside inside(this);
  MutexLock lock(listenerMtx_);
  DisablePolling(feeds, numFeeds);
  return 0;
}

int ListenerImpl::Resume(TovrinTopicFeed** feeds, uint32_t numFeeds) {
  CallInside inside(this);
  MutexLock lock(listenerMtx_);
  EnablePolling(feeds, numFeeds);
  return 0;
}

}  // namespace vesk::fs
