/*
 * Tracks the read position of one partition for a listener and owns the scan that fetches its
 * rows. Init must run before anything else, as even the destructor uses the listener it stores.
 * InitNewScanner turns the start offset into a key range and opens the scan; ReleaseScanner closes
 * it and returns its memory to the listener's budget. The reference count decides when the object
 * deletes itself.
 */
#include "stream/feed_buffer.h"

#include <string>

#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "stream/listener.h"
#include "stream/listener_topic_entry.h"
#include "stream/stream_keys.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "tovrinserver.pb.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {

// Fetched pages a partition's scanner keeps at most, and their bytes.
constexpr int kMaxFetcherBuffers = 8;
constexpr size_t kMaxFetcherBufferBytes = 65536;

// Takes over `feedInfo`, which the destructor deletes. Run it once per object, since its count of
// allocated buffers is undone once, on destruction. Without a `startOffset`, `startOff_` is not
// set here.
void FeedBuffer::Init(TovrinTopicFeed* feedInfo, TovrinStreamInfo* sinfo,
                      ListenerTopicEntry* parentTopic, const int64_t* startOffset,
                      ListenerImpl* listener) {
  feedInfo_ = feedInfo;
  sinfo_ = sinfo;
  inode_ = sinfo->inode();
  tulmClnt_ = sinfo->tulmClient();
  scanner_ = nullptr;
  listType_ = FeedsListTypeNone;
  hasData_ = false;
  subscribed_.store(false, std::memory_order_relaxed);
  needsRefill_ = false;
  startOffsetValid_ = false;
  refCount_ = 0;
  bindings_ = nullptr;
  numBindings_ = 0;
  pollingEnabled_ = true;
  lastReadOffTS_ = 0;
  lastReadOff_ = -1;
  commitOff_ = -1;
  if (startOffset != nullptr) {
    startOff_ = *startOffset;
    startOffsetValid_ = true;
  }
  lastEOFOff_ = -2;
  parentTopic_ = parentTopic;
  snapshotFeed_ =
      tulmClnt_ != nullptr && inode_ != nullptr && tulmClnt_->VerifySnapshotInode(*inode_);
  listener_ = listener;
  error_ = 0;
  activatedAtSeq_ = 0;
  state_ = FeedInitState;
  startOffsetErrorReported_ = false;
  listener_->IncNumAllocatedFeedbuffers();
}

// `startOff_` must be set and `scanner_` null on entry, because the pointer is overwritten without
// being freed.
int FeedBuffer::InitNewScanner() {
  const TovrinKeyFormat& keyFormat = TovrinSharedKeyFormat();
  const int64_t back = keyFormat.defaults().maxmsgsperrow();
  // The row that holds `startOff_` begins at most one row's worth of offsets before it.
  const int64_t firstSeq = startOff_ < back ? 0 : startOff_ - back;
  const uint32_t topicUniq = static_cast<uint32_t>(parentTopic_->topicUniq());
  const StringRef topic = feedInfo_->topicName();
  const int32_t feedId = feedInfo_->topicFeedID();
  const std::string startKey = keyFormat.EncodeMsgKey(topic, feedId, topicUniq, firstSeq);
  const std::string stopKey = keyFormat.EncodeMsgKey(topic, feedId, topicUniq);
  if (TRACE_ENABLED(StreamsListener, Info)) {
    char startText[256];
    char stopText[256];
    TRACE(StreamsListener, Info, "Constructed start key:[%s] stop key:[%s] startOffset %llu",
          DumpPrintableString(startKey, startText, sizeof startText),
          DumpPrintableString(stopKey, stopText, sizeof stopText), startOff_);
  }

  auto* scanner = new Scanner();
  const StringRef start(startKey);
  const StringRef stop(stopKey);
  const int err =
      scanner->InitInternal(tulmClnt_, inode_, &start, &stop, RowConstraint(),
                            /*shouldFlush=*/false, /*shouldDecompress=*/false,
                            /*isStreamsConsumer=*/true, kMaxFetcherBuffers, kMaxFetcherBufferBytes);
  // Stored even when the start failed, so that ReleaseScanner still frees it.
  scanner_ = scanner;
  return err;
}

void FeedBuffer::ReleaseScanner() {
  if (scanner_ == nullptr) return;
  listener_->listenerMtx().AssertHeld();
  // The usage has to be read while the scanner still exists.
  listener_->ReleaseBufferMemClaim(scanner_->MemoryUsage());
  scanner_->Close();
  delete scanner_;
  scanner_ = nullptr;
}

FeedBuffer::~FeedBuffer() {
  // Fetched first, because ReleaseScanner deletes the scanner that holds the error CloseStream is
  // given.
  const int err = scanner_ != nullptr ? scanner_->fetchererr() : 0;
  ReleaseScanner();
  if (sinfo_ != nullptr) listener_->CloseStream(sinfo_, err);
  delete feedInfo_;
  listener_->DecNumAllocatedFeedbuffers();
}

// The position after the last read wins over the start offset, and that over the end known at
// creation: a last read of 41 gives 42. EAGAIN leaves `offset` unset.
int FeedBuffer::getNextSeqNum(int64_t* offset) const {
  if (lastReadOff_ != -1) {
    *offset = lastReadOff_ + 1;
  } else if (startOffsetValid_) {
    *offset = startOff_;
  } else {
    const int64_t last = feedInfo_->maxSeqNumAtCreate();
    if (last == TovrinTopicFeed::kEndNotKnown) return EAGAIN;
    *offset = last != 0 ? last + 1 : 0;
  }
  return 0;
}

int64_t FeedBuffer::assignSeqNum() const { return parentTopic_->updateSeqNum(); }

// The caller must hold the listener's mutex, which releasing a scanner asserts, and must not touch
// the object afterwards unless it has another reference.
void FeedBuffer::DecRefCount() {
  --refCount_;
  if (refCount_ == 0) {
    delete this;
  } else if (refCount_ == 1 && subscribed() && !pollingEnabled_) {
    // Paused and no round trip uses it: its rows would only hold budget until the resume, which
    // starts a new scan at the position anyway.
    ReleaseScanner();
  }
}

}  // namespace vesk::fs
