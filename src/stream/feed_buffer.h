// A consumer's state for one partition it consumes: where reading starts, what was read and
// committed, the scanner that holds its fetched message rows, and its places in its fetcher's
// lists and in the consumer's list of partitions with data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "table/scanner.h"

namespace vesk::fs {

class Inode;
class ListenerImpl;
class ListenerTopicEntry;
class RpcBinding;
class TovrinStreamInfo;
class TovrinTopicFeed;
class TulmClient;

// Which of its fetcher's lists a partition is on.
enum FeedsListType : int32_t {
  FeedsListTypeNone = 0,
  FeedsListTypeActive = 1,
  FeedsListTypeInactive = 2,
  FeedsListTypeInfilling = 3,  // On a work item's list: its scan is in flight.
};

// Whether the partition was last activated or parked.
enum FeedState : int32_t {
  FeedInitState = 0,
  FeedActivatedState = 1,
  FeedDeactivatedState = 2,
};

// Every field but the scanner's buffers (which its `fetchMutex_` guards) is read and written with
// the consumer's `listenerMtx_`; a row decode runs without it while the partition is in filling.
//
// References: one for the subscription, one for each round trip whose request holds it, one for a
// cursor read while the mutex is let go, one for each poll result that names it. DecRefCount frees
// the record at 0.
class FeedBuffer {
 public:
  FeedBuffer() = default;
  FeedBuffer(const FeedBuffer&) = delete;
  FeedBuffer& operator=(const FeedBuffer&) = delete;

  // Takes over `feedInfo` and the caller's reference on `sinfo`; `parentTopic`'s reference stays
  // the caller's. `startOffset` may be null: the start is found before the first scan.
  void Init(TovrinTopicFeed* feedInfo, TovrinStreamInfo* sinfo, ListenerTopicEntry* parentTopic,
            const int64_t* startOffset, ListenerImpl* listener);
  // A scanner from the row that holds `startOff_` to the partition's end. 0 or the scanner's error.
  int InitNewScanner();
  // Gives the scanner's memory back to the consumer's budget and closes it.
  void ReleaseScanner();

  // The next offset to read: 0, or EAGAIN while a "latest" start waits for the partition's end to
  // be learned.
  int getNextSeqNum(int64_t* offset) const;
  // The sequence of the share that the topic last applied, which a cursor write records and its
  // condition compares: a cursor stored at a higher one is a member's that the partition went to.
  int64_t assignSeqNum() const;

  void IncRefCount() { ++refCount_; }
  // At 0 the record is freed; at 1, a subscribed partition whose polling is paused releases its
  // scanner, so that it keeps no rows once no round trip uses it.
  void DecRefCount();
  uint32_t refCount() const { return refCount_; }

  // Read without the consumer's lock too, by a round trip moving rows into the partition.
  void setSubscribed(bool subscribed) { subscribed_.store(subscribed, std::memory_order_release); }
  bool subscribed() const { return subscribed_.load(std::memory_order_acquire); }
  bool pollingEnabled() const { return pollingEnabled_; }
  void set_pollingEnabled(bool enabled) { pollingEnabled_ = enabled; }
  bool hasData() const { return hasData_; }
  void setHasData(bool hasData) { hasData_ = hasData; }
  // The member has learnt that the group gave the partition to another member (a refused commit,
  // a heartbeat's answer): the poll hands out none of its messages until the meta server's answer
  // is applied, which stops the partition or, should it still be the member's, lifts this.
  bool handedOn() const { return handedOn_; }
  void setHandedOn(bool handedOn) { handedOn_ = handedOn; }
  // Another member has written the partition's cursor since this member read it: should the
  // partition come back to this member, it starts at that cursor, not where this one stopped.
  bool cursorTakenOver() const { return cursorTakenOver_; }
  void setCursorTakenOver(bool takenOver) { cursorTakenOver_ = takenOver; }
  // The member stopped handing the partition out while its meta server did not answer, at the
  // share of this sequence; -1 when it did not. A share at the same sequence comes from a group
  // whose spread has not changed since, so nobody else has been given the partition meanwhile.
  int64_t unheardAtSeq() const { return unheardAtSeq_; }
  void setUnheardAtSeq(int64_t seq) { unheardAtSeq_ = seq; }

  void setBindings(RpcBinding* const* bindings, int32_t numBindings) {
    bindings_ = bindings;
    numBindings_ = numBindings;
  }
  RpcBinding* const* bindings() const { return bindings_; }
  int32_t numBindings() const { return numBindings_; }
  // The first binding, or null.
  RpcBinding* binding() const { return numBindings_ > 0 ? bindings_[0] : nullptr; }

  int64_t lastReadOff() const { return lastReadOff_; }
  void setLastReadOff(int64_t off) { lastReadOff_ = off; }
  int64_t lastReadOffTS() const { return lastReadOffTS_; }
  void setLastReadOffTS(int64_t ts) { lastReadOffTS_ = ts; }
  int64_t lastEOFOff() const { return lastEOFOff_; }
  void setLastEOFOff(int64_t off) { lastEOFOff_ = off; }
  int64_t commitOff() const { return commitOff_; }
  void setCommitOff(int64_t off) { commitOff_ = off; }
  // The order in which the consumer chose the last commit of the partition that may have landed;
  // 0 before any. A seek's new record shares it with the one it replaces: a commit chosen before
  // the seek holds the old record, and still sees what the new one wrote once the partition has
  // left the consumer.
  uint64_t lastCommitChosen() const { return *lastCommitChosen_; }
  void setLastCommitChosen(uint64_t chosen) { *lastCommitChosen_ = chosen; }
  void shareLastCommitChosen(const FeedBuffer& replaced) {
    lastCommitChosen_ = replaced.lastCommitChosen_;
  }
  // Only ever raises the committed offset.
  void updateCommitOffset(int64_t off) {
    if (off > commitOff_) commitOff_ = off;
  }
  int64_t startOff() const { return startOff_; }
  void setStartOff(int64_t off) {
    startOff_ = off;
    startOffsetValid_ = true;
  }
  bool startOffsetValid() const { return startOffsetValid_; }
  void setStartOffsetValid(bool valid) { startOffsetValid_ = valid; }
  // A failed cursor read is reported once while the partition is subscribed.
  bool startOffsetErrorReported() const { return startOffsetErrorReported_; }
  void setStartOffsetErrorReported(bool reported) { startOffsetErrorReported_ = reported; }

  void setScanner(Scanner* scanner) { scanner_ = scanner; }
  Scanner* scanner() const { return scanner_; }
  TovrinStreamInfo* sinfo() const { return sinfo_; }
  Inode* inode() const { return inode_; }
  TulmClient* tulmClnt() const { return tulmClnt_; }
  TovrinTopicFeed* feedInfo() const { return feedInfo_; }
  ListenerTopicEntry* parentTopic() const { return parentTopic_; }
  ListenerImpl* listener() const { return listener_; }
  bool snapshotFeed() const { return snapshotFeed_; }

  int32_t listType() const { return listType_; }
  void setListType(int32_t type) { listType_ = type; }
  int32_t state() const { return state_; }
  void setState(int32_t state) { state_ = state; }
  uint64_t activatedAtSeq() const { return activatedAtSeq_; }
  void setActivatedAtSeq(uint64_t seq) { activatedAtSeq_ = seq; }

  bool needsRefill() const { return needsRefill_; }
  void setNeedsRefill(bool refill) { needsRefill_ = refill; }
  bool* needsRefillPtr() { return &needsRefill_; }
  // What a page of the partition's rows takes once decoded, as its last reply with rows took
  // (MessageFetcher::PageClaimOf); 0 before the first.
  int64_t pageClaim() const { return pageClaim_; }
  void setPageClaim(int64_t bytes) { pageClaim_ = bytes; }

  int32_t error() const { return error_; }
  void setError(int32_t err) { error_ = err; }

  // Links of the fetcher's active, inactive or work-item list.
  FeedBuffer* fnext_ = nullptr;
  FeedBuffer* fprev_ = nullptr;
  // Links of the consumer's has-data list.
  FeedBuffer* hdnext_ = nullptr;
  FeedBuffer* hdprev_ = nullptr;
  // Links of the fetcher's start-offset list.
  FeedBuffer* fcOffsetNext_ = nullptr;
  FeedBuffer* fcOffsetPrev_ = nullptr;

 private:
  // Through DecRefCount only: closes the scanner and hands the stream back.
  ~FeedBuffer();

  TovrinStreamInfo* sinfo_ = nullptr;
  Inode* inode_ = nullptr;
  Scanner* scanner_ = nullptr;
  TovrinTopicFeed* feedInfo_ = nullptr;
  bool startOffsetValid_ = false;
  ListenerTopicEntry* parentTopic_ = nullptr;
  bool needsRefill_ = false;
  int64_t pageClaim_ = 0;
  int64_t lastReadOff_ = -1;
  int64_t lastReadOffTS_ = 0;
  int64_t commitOff_ = -1;
  std::shared_ptr<uint64_t> lastCommitChosen_ = std::make_shared<uint64_t>(0);
  int64_t startOff_ = 0;
  int64_t lastEOFOff_ = -2;
  RpcBinding* const* bindings_ = nullptr;
  int32_t numBindings_ = 0;
  std::atomic<bool> subscribed_ = false;
  uint32_t refCount_ = 0;
  bool pollingEnabled_ = true;
  bool hasData_ = false;
  bool handedOn_ = false;
  bool cursorTakenOver_ = false;
  int64_t unheardAtSeq_ = -1;
  int32_t listType_ = FeedsListTypeNone;
  int32_t state_ = FeedInitState;
  TulmClient* tulmClnt_ = nullptr;
  bool snapshotFeed_ = false;
  int32_t error_ = 0;
  ListenerImpl* listener_ = nullptr;
  uint64_t activatedAtSeq_ = 0;
  bool startOffsetErrorReported_ = false;
};

}  // namespace vesk::fs
