/*
 * Fetches message rows for partitions from one set of server bindings. A partition waits on the
 * start-offset list until its cursor is known, then on the active list; PopulateFetcherWorkItem
 * moves it into a request, FetchMessagesForWI sends that, and UpdateFetcherWithResponse fills its
 * scanner and lists it again, or hands it to the retry. Partitions the server calls idle are
 * parked as inactive until it reports news. One main work item carries the request the server may
 * hold, while helpers fetch beside it. The listener's mutex guards the lists, claims and
 * sequences, and is let go during the RPC and while rows are moved.
 */
#include "stream/message_fetcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/check.h"
#include "base/errors.h"
#include "base/server_address.h"
#include "client/fid.h"
#include "client/identity.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/doc_value.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "rpc/rpc_binding.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "stream/listener_topic_entry.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "table/json_codec.h"
#include "table/scanner.h"
#include "table/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

// Statuses of one partition's scan that only say the partition is to be scanned again, from
// wherever its tablet now lives.
bool IsExpectedScanFailure(int status) {
  // The answer only sets the level of the trace line; a failed scan of either kind goes on the
  // retry list.
  switch (status) {
    case ESRCH:
    case ENODEV:
    case ERANGE:
    case ESTALE:
    case kErrServerRetry:
      return true;
    default:
      return false;
  }
}

// Lines about rows that cannot be read go out before anything that may follow them.
void FlushThisThreadsTrace() {
  if (GTrace* tracer = GT.load(std::memory_order_acquire)) {
    if (GTraceSingleThread* buffer = tracer->GetMyGT()) buffer->FlushOutput();
  }
}

// The four bytes of an address, the port after them.
struct IpParts {
  long long a, b, c, d, port;
};
// Takes the address high byte first, so 0x0a000001 gives 10, 0, 0, 1. The binding must not be
// null, which is why callers test binding() before they build their trace line.
IpParts PartsOf(RpcBinding* binding) {
  const uint32_t ip = binding->LowestPeerIp();
  const long long port = PortOf(binding->GetPeer());
  return {(ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, port};
}

StringRef StreamOf(const FeedBuffer* feed) { return feed->feedInfo()->normalizedStreamName(); }
StringRef TopicOf(const FeedBuffer* feed) { return feed->feedInfo()->topicName(); }
int FeedIdOf(const FeedBuffer* feed) { return feed->feedInfo()->topicFeedID(); }

// What one scan's rows take in the reply's data.
uint64_t DataLengthOf(const ScanResponse& resp) {
  // A row with a 20-byte key and values of 100 and 30 bytes counts 150. Zero tells
  // UpdateFetcherWithResponse that the scan has no buffer of its own in the reply.
  uint64_t sum = 0;
  for (const ScanRow& row : resp.rows()) {
    sum += row.keylength();
    for (const FamilyValueIndex& value : row.values()) sum += value.length();
  }
  return sum;
}

}  // namespace

// ---- Work items ----

void FetcherWorkItem::ReleaseMem() {
  fetcher_->listener()->listenerMtx().AssertHeld();
  // Only the unused part of the reservation goes back; what the rows took stays claimed for as
  // long as they are buffered. With 64 reserved and 20 used, 44 is released.
  fetcher_->listener()->ReleaseBufferMemClaim(static_cast<int64_t>(memRsvd_) - claimUsed_);
  numFeeds_ = 0;
  iovArray_.Clear();
  rbuf_.reset();
  memRsvd_ = 0;
  claimUsed_ = 0;
}

void FetcherWorkItem::ChargeRowsBeyondReservation() {
  fetcher_->listener()->listenerMtx().AssertHeld();
  // Decoded rows can outgrow the estimate: with 64 reserved and 80 used, 16 more is charged.
  // Raising memRsvd_ to match makes the later ReleaseMem give back nothing for this round trip.
  if (claimUsed_ <= memRsvd_) return;
  fetcher_->listener()->ChargeBufferMem(static_cast<int64_t>(claimUsed_) - memRsvd_);
  memRsvd_ = claimUsed_;
}

// Reads feedList_, so it has to be asked while the work item still holds its partitions; an empty
// list needs 0.
int64_t FetcherWorkItem::MemNeeded() const { return MessageFetcher::MemNeededFor(feedList_); }

// ---- The fetcher ----

MessageFetcher::MessageFetcher()
    : keyFormat_(&TovrinDefaults()),
      feedMap_(kFeedMapSz, TovrinTopicFeed::FeedHashFunction, TovrinTopicFeed::Equals) {}

MessageFetcher::~MessageFetcher() = default;

int MessageFetcher::Init(RpcBinding* const* bindings, int32_t numBindings, TulmClient* tulmClnt,
                         ListenerImpl* listener) {
  activeHead_ = activeTail_ = nullptr;
  inactiveHead_ = inactiveTail_ = nullptr;
  fetchStartOffHead_ = fetchStartOffTail_ = nullptr;
  idleWIHead_ = idleWITail_ = nullptr;
  nIdleWI_ = 0;
  bindingIdx_ = 0;
  notificationThreadSeqProcessed_ = 0;
  notificationThreadInError_ = false;
  notificationThreadStarted_ = false;
  // Only the pointer is kept, so the array must outlive the fetcher's use of it. The pointer also
  // serves as the fetcher's identity: FetchStartOffsets compares it with a partition's bindings to
  // see whether the partition has moved away.
  bindings_ = bindings;
  numBindings_ = numBindings;
  tulmClnt_ = tulmClnt;
  listener_ = listener;

  // Fetches act as the client's process user, as the producer's sends do: on a secure cluster
  // that is its ticket's user, whoever the calling thread acts for. A fetcher without a client
  // sends no fetch.
  creds_.Clear();
  if (tulmClnt != nullptr) {
    const auto process = tulmClnt->processIdentity();
    creds_.set_uid(process->clientUid);
    creds_.mutable_gids()->Add(process->clientGids.begin(), process->clientGids.end());
  }

  // What is set on a request here holds for every round trip, since PopulateFetcherWorkItem clears
  // just the list of scans before it uses the request again.
  for (int i = 0; i < kMaxParallelRpcs; ++i) {
    MessageFetchRequest& req = req_[i];
    *req.mutable_creds() = creds_;
    req.set_bufsz(kRequestBufSz);
    req.set_listenerid(std::string(listener->listenerId()));

    FetcherWorkItem& wi = fetcherWI_[i];
    wi.fetcher_ = this;
    wi.req_ = &req_[i];
    wi.resp_ = &resp_[i];
    wi.tulmClnt_ = nullptr;
    wi.rbuf_.reset();
    wi.feedList_ = nullptr;
    wi.numFeeds_ = 0;
    wi.prevNotificationThreadSeq_ = 0;
    wi.memRsvd_ = 0;
    wi.claimUsed_ = 0;
    wi.inext_ = wi.iprev_ = nullptr;
    wi.helper_ = i != 0;
    // The first work item is the main one and never enters the idle list, so the idle list can
    // hold at most kMaxParallelRpcs - 1 entries.
    if (i == 0) {
      mainWI_ = &wi;
    } else {
      AddFetcherWIToIdleList(&wi);
    }
  }
  return 0;
}

namespace {

// Sums what the pages of a request's partitions may take decoded: a page each at least, and no
// more than a reply's worth of pages of the largest.
class ReplyClaim {
 public:
  void Add(const FeedBuffer& feed) {
    // pageClaim() remembers how large the partition's last page grew when decoded; a smaller or
    // unset claim still counts as a full page.
    const int64_t each = std::max<int64_t>(MessageFetcher::kMemoryNeededPerRPC, feed.pageClaim());
    sum_ += each;
    largest_ = std::max(largest_, each);
  }
  int64_t Total() const {
    constexpr int64_t kPagesPerReply =
        MessageFetcher::kRequestBufSz / MessageFetcher::kMemoryNeededPerRPC;
    // Partitions claiming 1, 1 and 4 pages sum to 6 pages, and the second bound, four pages for
    // each page a reply can hold, matters only once many partitions are listed. The last bound
    // keeps the result within the int32_t that NextReservation returns.
    return std::min({sum_, kPagesPerReply * largest_, int64_t{INT32_MAX / 2}});
  }

 private:
  int64_t sum_ = 0;
  int64_t largest_ = 0;
};

}  // namespace

int64_t MessageFetcher::MemNeededFor(const FeedBuffer* head) {
  ReplyClaim claim;
  int32_t n = 0;
  // A partition takes at least one slot of a request, so no request carries more partitions than
  // there are slots and the walk can stop there.
  for (const FeedBuffer* feed = head; feed != nullptr && n < kMaxMsgFetchSlots;
       feed = feed->fnext_, ++n) {
    claim.Add(*feed);
  }
  return claim.Total();
}

int64_t MessageFetcher::PageClaimOf(int64_t added, int64_t pageBytes) {
  // Scales what a page took decoded up to a full page: a page half of kMemoryNeededPerRPC long
  // that took 100 KB claims 200 KB. A page longer than that size claims what it took. `pageBytes`
  // must not be zero; the caller checks it.
  return std::max(added, added * kMemoryNeededPerRPC / pageBytes);
}

int32_t MessageFetcher::NextReservation() const {
  // The partitions PopulateFetcherWorkItem would take from the active list as it stands: those
  // that want rows, as far as the request's slots go.
  ReplyClaim claim;
  int32_t slotsReserved = 0;
  for (const FeedBuffer* feed = activeHead_; feed != nullptr; feed = feed->fnext_) {
    const Scanner* scanner = feed->scanner();
    // The same tests as in PopulateFetcherWorkItem, but nothing is taken off the list here. A
    // partition whose tablet lookup fails later is still counted, so the estimate can exceed what
    // the request needs.
    if (scanner == nullptr || !scanner->NeedsRefill() || scanner->fetchererr() != 0) continue;
    if (!CanAddFeedToWorkItem(scanner->nemptyscans(), scanner->expectedSize(), &slotsReserved)) {
      break;
    }
    claim.Add(*feed);
  }
  // Never less than one page, even when no partition wants rows.
  return static_cast<int32_t>(std::max<int64_t>(kMemoryNeededPerRPC, claim.Total()));
}

// ---- Partitions ----

void MessageFetcher::AddFeed(FeedBuffer* feed) {
  // Set before the partition is listed anywhere, since it also marks which fetcher the partition
  // belongs to.
  feed->setBindings(bindings_, numBindings_);
  if (feed->startOffsetValid()) {
    ActivateAndAddToActiveFeeds(feed);
  } else {
    AppendToStartOffsetList(feed);
    // The other branch signals inside AddToActiveFeeds; a partition that still lacks its start
    // offset has to wake the fetcher here.
    activefeedCV_.Signal();
  }
  AddFeedToHashMap(feed);
}

void MessageFetcher::AddFeedToHashMap(FeedBuffer* feed) {
  if (feed->subscribed()) feedMap_.Insert(feed->feedInfo(), feed);
}

void MessageFetcher::RemoveFeed(FeedBuffer* feed) {
  // Another buffer may be registered under an equal key by now. Removing by key alone would take
  // that one out and leave it deaf to the server's notices.
  if (feedMap_.Lookup(feed->feedInfo()) == feed) feedMap_.Remove(feed->feedInfo());
}

// Finds the partition a server notice speaks of, or null when the stream is not open, this fetcher
// does not have the partition, or the notice is about another incarnation of the topic. The caller
// holds the open-stream mutex, which the lookup by fid relies on.
FeedBuffer* MessageFetcher::LookupFeedHashMap(TovrinClient* client,
                                              const MessageFetchResponse_FeedInfo& info) {
  client->openStreamMutex().AssertHeld();
  const StringRef stream = client->LookupFidUnlocked(Fid::From(info.tablefid()));
  StringRef topic;
  StringRef topicFeed;
  int32_t feedId = 0;
  uint32_t topicUniq = 0;
  (void)keyFormat_.DecodeSeqPrefix(info.topicname(), &topic, &feedId, &topicUniq, &topicFeed);
  TRACE(StreamsListener, Debug, "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d]", stream,
        topic, feedId, topicUniq);
  if (stream.empty()) return nullptr;

  // Lives only for this lookup, so it borrows the names instead of copying them.
  TovrinTopicFeed key(stream, topic, feedId, /*copyMem=*/false, /*cacheSendBuffer=*/false);
  key.Normalize();
  FeedBuffer* feed = feedMap_.Lookup(&key);
  if (feed == nullptr) {
    TRACE(StreamsListener, Debug,
          "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d] missing", stream, topic,
          feedId, topicUniq);
    return nullptr;
  }
  // A topic deleted and made again has the same names but another incarnation; a late notice about
  // the old one must neither wake nor park the new one's partition.
  const int32_t feedUniq = feed->parentTopic()->topicUniq();
  if (static_cast<uint32_t>(feedUniq) != topicUniq) {
    TRACE(StreamsListener, Debug,
          "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d] mismatch in topicUniq,  feed "
          "has topicUniq %d",
          stream, topic, feedId, topicUniq, feedUniq);
    return nullptr;
  }
  return feed;
}

void MessageFetcher::AddToActiveFeeds(FeedBuffer* feed) {
  // Makes repeated calls harmless: a partition that is already active, parked or in filling stays
  // where it is. It has to, because the active list, the inactive list and a work item's list all
  // share the links fnext_ and fprev_.
  if (!feed->subscribed() || !feed->pollingEnabled() || feed->listType() != FeedsListTypeNone) {
    return;
  }
  TRACE(StreamsListener, Debug, "Add Active Feed Stream: [%s] Topic: [%s] feedid %d to binding %p",
        StreamOf(feed), TopicOf(feed), FeedIdOf(feed), static_cast<void*>(binding()));
  feed->setListType(FeedsListTypeActive);
  feed->fnext_ = nullptr;
  feed->fprev_ = activeTail_;
  if (activeTail_ != nullptr) {
    activeTail_->fnext_ = feed;
  } else {
    activeHead_ = feed;
  }
  activeTail_ = feed;
  activefeedCV_.Signal();
  listener_->listenerMtx().AssertHeld();
  // Without a scanner there is nothing a helper could put in a request.
  if (feed->scanner() != nullptr) listener_->ScheduleMessageFetcherHelper(this);
}

void MessageFetcher::RemoveFeedFromActiveList(FeedBuffer* feed) {
  if (!feed->subscribed()) return;
  if (feed->listType() != FeedsListTypeActive) VESK_FAIL("feed->listType_ == FeedsListTypeActive");
  TRACE(StreamsListener, Debug, "Remove Active Feed Stream: [%s] Topic: [%s] feedid %d",
        StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
  if (feed->fprev_ != nullptr) {
    feed->fprev_->fnext_ = feed->fnext_;
  } else {
    activeHead_ = feed->fnext_;
  }
  if (feed->fnext_ != nullptr) {
    feed->fnext_->fprev_ = feed->fprev_;
  } else {
    activeTail_ = feed->fprev_;
  }
  // The links are cleared, so a caller that walks the list must read fnext_ before it removes the
  // partition.
  feed->fnext_ = feed->fprev_ = nullptr;
  feed->setListType(FeedsListTypeNone);
}

void MessageFetcher::AddInactiveFeed(FeedBuffer* feed) {
  // Stricter than AddToActiveFeeds, which returns quietly: a partition must have been taken off
  // its former list before it is parked.
  if (feed->listType() != FeedsListTypeNone) VESK_FAIL("feed->listType_ == FeedsListTypeNone");
  if (!feed->subscribed() || !feed->pollingEnabled()) return;
  TRACE(StreamsListener, Debug,
        "Add Inactive Feed Stream: [%s] Topic: [%s] feedid %d to binding %p", StreamOf(feed),
        TopicOf(feed), FeedIdOf(feed), static_cast<void*>(binding()));
  feed->setListType(FeedsListTypeInactive);
  feed->fnext_ = nullptr;
  feed->fprev_ = inactiveTail_;
  if (inactiveTail_ != nullptr) {
    inactiveTail_->fnext_ = feed;
  } else {
    inactiveHead_ = feed;
  }
  inactiveTail_ = feed;
}

void MessageFetcher::RemoveFeedFromInactiveList(FeedBuffer* feed) {
  if (feed->listType() != FeedsListTypeInactive) {
    VESK_FAIL("feed->listType_ == FeedsListTypeInactive");
  }
  TRACE(StreamsListener, Debug, "Remove Inactive Feed Stream: [%s] Topic: [%s] feedid %d",
        StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
  if (feed->fprev_ != nullptr) {
    feed->fprev_->fnext_ = feed->fnext_;
  } else {
    inactiveHead_ = feed->fnext_;
  }
  if (feed->fnext_ != nullptr) {
    feed->fnext_->fprev_ = feed->fprev_;
  } else {
    inactiveTail_ = feed->fprev_;
  }
  feed->fnext_ = feed->fprev_ = nullptr;
  // Nothing lists the partition now; unless the caller puts it on the active list it will not be
  // fetched again.
  feed->setListType(FeedsListTypeNone);
}

void MessageFetcher::MarkFeedInFilling(FeedBuffer* feed) {
  // There is no separate list for this state: the partition hangs on its work item's feedList_.
  // The mark keeps AddToActiveFeeds from listing it a second time while its scan is under way.
  feed->setListType(FeedsListTypeInfilling);
}

void MessageFetcher::RemoveFeedFromInFilling(FeedBuffer* feed) {
  TRACE(StreamsListener, Debug, "Remove Infilling Feed Stream: [%s] Topic: [%s] feedid %d",
        StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
  feed->setListType(FeedsListTypeNone);
}

void MessageFetcher::ActivateFeed(FeedBuffer* feed) {
  if (!feed->subscribed() || !feed->pollingEnabled()) return;
  // Each activation takes a fresh sequence number. If a request was filled at sequence 7 and the
  // partition is activated as 8, a reply to that request calling it idle is out of date, and
  // UpdateFetcherWithResponse ignores it because 7 is less than 8.
  feed->setActivatedAtSeq(++notificationThreadSeqProcessed_);
  feed->setState(FeedActivatedState);
  if (RpcBinding* first = binding()) {
    const IpParts ip = PartsOf(first);
    TRACE(StreamsListener, Info,
          "Activating Feed Stream: [%s] Topic: [%s] feedid %d to binding %p with host IP "
          "%lld.%lld.%lld.%lld:%lld with seq %lld",
          StreamOf(feed), TopicOf(feed), FeedIdOf(feed), static_cast<void*>(first), ip.a, ip.b,
          ip.c, ip.d, ip.port, feed->activatedAtSeq());
  } else {
    TRACE(StreamsListener, Info,
          "Activating Feed Stream: [%s] Topic: [%s] feedid %d to binding %p with seq %lld",
          StreamOf(feed), TopicOf(feed), FeedIdOf(feed), static_cast<void*>(first),
          feed->activatedAtSeq());
  }
}

void MessageFetcher::DeactivateFeed(FeedBuffer* feed) {
  if (!feed->subscribed()) return;
  // Changes the state only; taking the partition off its list is up to the caller.
  feed->setState(FeedDeactivatedState);
  if (RpcBinding* first = binding()) {
    const IpParts ip = PartsOf(first);
    TRACE(StreamsListener, Info,
          "Deactivating Feed Stream: [%s] Topic: [%s] feedid %d to binding %p with host IP "
          "%lld.%lld.%lld.%lld:%lld",
          StreamOf(feed), TopicOf(feed), FeedIdOf(feed), static_cast<void*>(first), ip.a, ip.b,
          ip.c, ip.d, ip.port);
  } else {
    TRACE(StreamsListener, Info,
          "Deactivating Feed Stream: [%s] Topic: [%s] feedid %d to null binding", StreamOf(feed),
          TopicOf(feed), FeedIdOf(feed));
  }
}

void MessageFetcher::ActivateAndAddToActiveFeeds(FeedBuffer* feed) {
  ActivateFeed(feed);
  AddToActiveFeeds(feed);
}

void MessageFetcher::MoveAllInactiveFeedsToActive() {
  TRACE(StreamsListener, Debug, "--- MoveAllInactiveFeedsToActive called ---");
  FeedBuffer* feed = inactiveHead_;
  // The whole chain is detached first, because putting a partition on the active list rewrites the
  // links that this loop follows.
  inactiveHead_ = inactiveTail_ = nullptr;
  while (feed != nullptr) {
    FeedBuffer* next = feed->fnext_;
    feed->fnext_ = feed->fprev_ = nullptr;
    // Needed before activation: AddToActiveFeeds turns away a partition that still counts as
    // listed.
    feed->setListType(FeedsListTypeNone);
    if (feed->subscribed()) ActivateAndAddToActiveFeeds(feed);
    feed = next;
  }
  TRACE(StreamsListener, Debug, "--- MoveAllInactiveFeedsToActive done ---");
}

void MessageFetcher::RemoveFeedFromAllLists(FeedBuffer* feed) {
  // A partition in filling is left alone here. Its links belong to the work item of a round trip,
  // which settles it when the reply comes.
  if (feed->listType() == FeedsListTypeActive) {
    RemoveFeedFromActiveList(feed);
  } else if (feed->listType() == FeedsListTypeInactive) {
    RemoveFeedFromInactiveList(feed);
  }
  if (feed->hasData()) listener_->RemoveFeedFromHasDataList(feed);
  if (!feed->startOffsetValid()) RemoveFromStartOffsetList(feed);
  DeactivateFeed(feed);
}

void MessageFetcher::DisablePolling(FeedBuffer* feed) {
  if (!feed->pollingEnabled()) return;
  TRACE(StreamsListener, Info, "StreamName:[%s] TopicName:[%s] TopicFeedId %d disabled polling",
        StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
  RemoveFeedFromAllLists(feed);
  // A partition that was in filling comes back through AddToActiveFeeds, which refuses it while
  // this is false.
  feed->set_pollingEnabled(false);
}

void MessageFetcher::EnablePolling(FeedBuffer* feed) {
  TRACE(StreamsListener, Info, "StreamName:[%s] TopicName:[%s] TopicFeedId %d enable polling",
        StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
  if (feed->pollingEnabled()) return;
  feed->set_pollingEnabled(true);
  // The scanner survived, along with any rows it holds, so fetching goes on where it stopped and
  // the polls may look at the partition at once.
  if (feed->scanner() != nullptr) {
    ActivateAndAddToActiveFeeds(feed);
    listener_->AddFeedToHasDataList(feed);
    return;
  }
  feed->setError(0);
  if (feed->startOffsetValid()) {
    // Its rows went with its scanner: the new scan starts after what was handed out.
    if (feed->lastReadOff() != -1 && feed->startOff() < feed->lastReadOff()) {
      // With a start offset of 100 and 140 as the last one read, the new scan starts at 140. A
      // last read offset of -1 means nothing was handed out, and 100 stands.
      feed->setStartOff(feed->lastReadOff());
    }
    (void)feed->InitNewScanner();
    ActivateAndAddToActiveFeeds(feed);
  } else {
    AppendToStartOffsetList(feed);
    activefeedCV_.Signal();
  }
}

void MessageFetcher::MoveFeedToFetcher(FeedBuffer* feed, MessageFetcher* dstFetcher) {
  // Noted first, since leaving the lists also takes the partition off the has-data list. Without
  // putting it back at the end, rows already buffered would not be offered to the polls after the
  // move.
  const bool hadData = feed->hasData();
  RemoveFeedFromAllLists(feed);
  RemoveFeed(feed);
  TRACE(StreamsListener, Info, "Moving feedbuffer %p from server %p (%p) -> %p (%p)",
        static_cast<void*>(feed), static_cast<void*>(this), static_cast<void*>(binding()),
        static_cast<void*>(dstFetcher), static_cast<void*>(dstFetcher->binding()));
  dstFetcher->AddFeed(feed);
  if (hadData) listener_->AddFeedToHasDataList(feed);
}

void MessageFetcher::AppendToStartOffsetList(FeedBuffer* feed) {
  // This list has links of its own, apart from those of the active and inactive lists. Nothing
  // here checks for a partition that is already listed, so callers append it only when it is not.
  feed->fcOffsetNext_ = nullptr;
  feed->fcOffsetPrev_ = fetchStartOffTail_;
  if (fetchStartOffTail_ != nullptr) {
    fetchStartOffTail_->fcOffsetNext_ = feed;
  } else {
    fetchStartOffHead_ = feed;
  }
  fetchStartOffTail_ = feed;
}

void MessageFetcher::RemoveFromStartOffsetList(FeedBuffer* feed) {
  // A partition not on the list has no links and is not its head.
  if (feed->fcOffsetPrev_ == nullptr && fetchStartOffHead_ != feed) return;
  if (feed->fcOffsetPrev_ != nullptr) {
    feed->fcOffsetPrev_->fcOffsetNext_ = feed->fcOffsetNext_;
  } else {
    fetchStartOffHead_ = feed->fcOffsetNext_;
  }
  if (feed->fcOffsetNext_ != nullptr) {
    feed->fcOffsetNext_->fcOffsetPrev_ = feed->fcOffsetPrev_;
  } else {
    fetchStartOffTail_ = feed->fcOffsetPrev_;
  }
  feed->fcOffsetNext_ = feed->fcOffsetPrev_ = nullptr;
}

void MessageFetcher::FetchStartOffsets() {
  listener_->LockListener();
  // Partitions whose cursor could not be read wait for the next turn of the fetcher thread.
  std::vector<FeedBuffer*> skipped;
  // Each pass starts again from the head, because GetStartOffset may let go of the mutex and the
  // list may have changed by then. A pass takes a partition off the list, adds it to `skipped` or
  // finds it gone, so the loop comes to an end.
  for (;;) {
    FeedBuffer* feed = fetchStartOffHead_;
    while (feed != nullptr) {
      // A topic of unknown incarnation has no partitions to read yet; they stay listed until its
      // metadata arrives.
      const bool known = feed->parentTopic()->topicUniq() != 0;
      const bool wasSkipped = std::find(skipped.begin(), skipped.end(), feed) != skipped.end();
      if (known && feed->subscribed() && !wasSkipped) break;
      feed = feed->fcOffsetNext_;
    }
    if (feed == nullptr) break;

    int64_t offset = 0;
    if (!feed->startOffsetValid()) {
      // The mutex may be let go: the partition may leave this fetcher, and its consumer, meanwhile.
      feed->IncRefCount();
      const int err = listener_->GetStartOffset(feed, &offset);
      // A move to another fetcher replaces the bindings, and the partition may also have been
      // unsubscribed. In both cases this fetcher must not touch it further.
      const bool stillHere = feed->bindings() == bindings_ && feed->subscribed();
      feed->DecRefCount();
      if (!stillHere) continue;
      if (err == ENOENT) {
        // No scanner is started for a missing cursor: the partition leaves the list, and the
        // has-data list brings its error to the poll.
        RemoveFromStartOffsetList(feed);
        feed->setStartOff(0);
        feed->setError(ENOENT);
        listener_->AddFeedToHasDataList(feed);
        continue;
      }
      // A cursor that could not be read is tried again at the fetcher thread's next turn; taking
      // it again in this pass would only spin.
      if (err != 0) {
        skipped.push_back(feed);
        continue;
      }
      // Checked again because the topic may have been restored to the unknown state while the
      // mutex was free. The partition stays on the list for a later turn.
      if (feed->parentTopic()->topicUniq() == 0) break;
      feed->setStartOff(offset);
    }
    // It leaves the list only once its offset is settled, so that an earlier exit finds it again
    // next time.
    RemoveFromStartOffsetList(feed);
    (void)feed->InitNewScanner();
    ActivateAndAddToActiveFeeds(feed);
  }
  listener_->UnlockListener();
}

// ---- Idle helpers ----

void MessageFetcher::AddFetcherWIToIdleList(FetcherWorkItem* wi) {
  ++nIdleWI_;
  // The main work item is never idle, so a higher count would mean that a helper was put back
  // twice.
  if (nIdleWI_ > kMaxParallelRpcs - 1) VESK_FAIL("nIdleWI_ <= (kMaxParallelRpcs - 1)");
  wi->inext_ = nullptr;
  wi->iprev_ = idleWITail_;
  if (idleWITail_ != nullptr) {
    idleWITail_->inext_ = wi;
  } else {
    idleWIHead_ = wi;
  }
  idleWITail_ = wi;
  helperwiCV_.SignalAll();
}

void MessageFetcher::RemoveFetcherWIFromIdleList(FetcherWorkItem* wi) {
  --nIdleWI_;
  if (nIdleWI_ < 0) VESK_FAIL("nIdleWI_ >= 0");
  if (wi->iprev_ != nullptr) {
    wi->iprev_->inext_ = wi->inext_;
  } else {
    idleWIHead_ = wi->inext_;
  }
  if (wi->inext_ != nullptr) {
    wi->inext_->iprev_ = wi->iprev_;
  } else {
    idleWITail_ = wi->iprev_;
  }
  wi->inext_ = wi->iprev_ = nullptr;
}

FetcherWorkItem* MessageFetcher::TakeIdleWI() {
  // Null when every helper is in flight; otherwise the one that has been idle longest, as
  // returning helpers join at the tail.
  FetcherWorkItem* wi = idleWIHead_;
  if (wi != nullptr) RemoveFetcherWIFromIdleList(wi);
  return wi;
}

// ---- Round trips ----

bool MessageFetcher::CanAddFeedToWorkItem(int32_t /*nemptyscans*/, int32_t expectedSize,
                                          int32_t* slotsReserved) {
  if (*slotsReserved > kMaxMsgFetchSlots - 1) return false;
  // One slot for each started KB: an expected size of 1023 takes 1 slot and 5000 takes 5. The test
  // above looks at the slots taken before this partition, so the last one let in may run past the
  // limit, and an empty request accepts its first partition whatever its size.
  const int32_t slots = (expectedSize >> 10) + 1;
  *slotsReserved += slots < kMaxMsgFetchSlots ? slots : kMaxMsgFetchSlots;
  return true;
}

void MessageFetcher::PopulateFetcherWorkItem(FetcherWorkItem* wi) {
  MessageFetchRequest& req = *wi->req_;
  // Both snapshots date the request. When the reply calls a partition idle, they show whether an
  // activation or a failed round trip came after the request was filled.
  wi->prevNotificationThreadSeq_ = notificationThreadSeqProcessed_;
  wi->fetchFailuresAtFill_ = listener_->fetchFailures();
  req.clear_requests();
  // Only the main request may be held by the server until there is news; helpers are there to
  // bring rows that already wait.
  req.set_canwait(!wi->helper_);
  req.set_isnotificationrpc(!wi->helper_);
  if (RpcBinding* first = binding()) {
    const IpParts ip = PartsOf(first);
    TRACE(StreamsListener, Debug,
          "PopulateFetcherWorkItem isHelper %d binding %p with host IP %lld.%lld.%lld.%lld:%lld",
          wi->helper_, static_cast<void*>(first), ip.a, ip.b, ip.c, ip.d, ip.port);
  } else {
    TRACE(StreamsListener, Debug, "PopulateFetcherWorkItem isHelper %d null binding", wi->helper_);
  }

  bool worthSending = true;
  // A second helper in flight pays only for more than one request's worth of rows.
  if (wi->helper_ && nIdleWI_ != kMaxParallelRpcs - 2) {
    // When kMaxParallelRpcs - 2 work items are idle, this is the only helper out and the test is
    // skipped. Otherwise the active partitions together must expect at least one full page.
    int64_t expected = 0;
    for (FeedBuffer* feed = activeHead_; feed != nullptr; feed = feed->fnext_) {
      if (feed->scanner() == nullptr) {
        TRACE(StreamsListener, Err,
              "PopulateFetcherWorkItem scanner missing in Feed Stream: [%s] Topic: [%s] feedid %d",
              StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
        continue;
      }
      expected += feed->scanner()->expectedSize();
    }
    worthSending = expected > kMemoryNeededPerRPC - 1;
  }

  FeedBuffer* head = nullptr;
  FeedBuffer* tail = nullptr;
  int32_t added = 0;
  int32_t slotsReserved = 0;
  FeedBuffer* next = nullptr;
  for (FeedBuffer* feed = worthSending ? activeHead_ : nullptr; feed != nullptr; feed = next) {
    // Read ahead, since taking the partition off the active list clears its links.
    next = feed->fnext_;
    Scanner* scanner = feed->scanner();
    if (scanner == nullptr) {
      TRACE(StreamsListener, Err,
            "PopulateFetcherWorkItem scanner missing in Feed Stream: [%s] Topic: [%s] feedid %d",
            StreamOf(feed), TopicOf(feed), FeedIdOf(feed));
      continue;
    }
    if (!scanner->NeedsRefill() || scanner->fetchererr() != 0) {
      // Full, or failed: the poll drains it, or reports the failure.
      RemoveFeedFromActiveList(feed);
      if (scanner->fetchererr() != 0) listener_->AddFeedToHasDataList(feed);
      continue;
    }
    // Copied out so that the tablet lookup runs without the scanner's mutex.
    std::string startKey;
    {
      MutexLock lock(scanner->fetchMutex());
      startKey = scanner->scanReq().startkey();
    }
    TabletEntry tablet;
    if (int err = feed->inode()->GetTabletEntry(*feed->tulmClnt(), startKey, &tablet)) {
      // The failure is kept on the scanner and reported by the poll; the other partitions still go
      // into the request.
      scanner->setFetchererr(err);
      RemoveFeedFromActiveList(feed);
      listener_->AddFeedToHasDataList(feed);
      continue;
    }
    if (!CanAddFeedToWorkItem(scanner->nemptyscans(), scanner->expectedSize(), &slotsReserved)) {
      // This partition and those behind it remain on the active list. Were the server allowed to
      // hold the request, their rows would have to wait with it.
      req.set_canwait(false);
      break;
    }
    // Scans are added in the same order as partitions are chained on feedList_, and the reply is
    // matched to them purely by position. Adding one without the other would give rows to the
    // wrong partition.
    ScanRequest* scan = req.add_requests();
    {
      MutexLock lock(scanner->fetchMutex());
      *scan = scanner->scanReq();
    }
    // Set after the scanner's own request is copied in, which would otherwise overwrite these
    // fields.
    tablet.fid.CopyTo(scan->mutable_tablet());
    scan->set_bufsz(kMemoryNeededPerRPC);
    scan->set_clientid(scanner->clientId());
    scan->set_streamsconsumer(true);
    // The order matters: removal insists on the active state and clears the links, which the work
    // item's chain then uses.
    RemoveFeedFromActiveList(feed);
    MarkFeedInFilling(feed);
    feed->fnext_ = nullptr;
    if (tail != nullptr) {
      tail->fnext_ = feed;
    } else {
      head = feed;
    }
    tail = feed;
    // Held for the round trip, so that the buffer outlives an unsubscribe meanwhile. It is dropped
    // when the reply is handled or in GiveBackUnsent, or passes to the retry.
    feed->IncRefCount();
    ++added;
  }

  wi->tulmClnt_ = tulmClnt_;
  wi->numFeeds_ = added;
  wi->feedList_ = head;
  TRACE(StreamsListener, Debug, "PopulateFetcherWorkItem isHelper %d binding %p added %u feeds",
        wi->helper_, static_cast<void*>(binding()), added);
}

RpcBinding* MessageFetcher::NextBinding() {
  if (numBindings_ == 0) return nullptr;
  // Round robin: three bindings are used in the order 1, 2, 0. The counter is atomic because round
  // trips run without the mutex, and unsigned so that the index stays in range when it wraps.
  const uint32_t index = bindingIdx_.fetch_add(1, std::memory_order_relaxed) + 1;
  return bindings_[index % static_cast<uint32_t>(numBindings_)];
}

int MessageFetcher::FetchMessagesForWI(FetcherWorkItem* wi) {
  TRACE(StreamsListener, Debug,
        "FetchMessagesForWI on wi %lld, memRsvd %d, ishelper %d, numfeeds %d",
        reinterpret_cast<long long>(wi), wi->memRsvd_, wi->helper_, wi->numFeeds_);
  MessageFetchRequest& req = *wi->req_;
  MessageFetchResponse& resp = *wi->resp_;
  // Stays as the result when there is no binding; the partitions then go to the retry just as
  // after a failed RPC.
  int err = -2;
  if (bindings_ != nullptr && numBindings_ > 0) {
    if (!wi->helper_) {
      // Activations change the sequence under the mutex; the server only compares it with what
      // this fetcher sent before.
      listener_->LockListener();
      req.set_notificationrpcseq(notificationThreadSeqProcessed_ + 1);
      listener_->UnlockListener();
    }
    resp.Clear();
    err = wi->tulmClnt_->TovrinMessageFetchRPC(NextBinding(), &req, &resp, &wi->iovArray_);
    // A reply with more answers than scans cannot be matched to the partitions.
    if (err == 0 && resp.responses_size() > wi->numFeeds_) {
      TRACE(StreamsListener, Err, "MessageFetch for binding %p got %d responses to %d scans",
            static_cast<void*>(binding()), resp.responses_size(), wi->numFeeds_);
      // Fewer answers than scans are accepted, and the partitions left over simply go back on the
      // active list.
      err = EPROTO;
    }
  }

  listener_->LockListener();
  if (!wi->helper_) {
    // Advances on failure as well. If a request filled at 10 fails, the sequence and
    // notificationFailureSeq_ both become 11; idle notices for requests filled at 10 are then
    // ignored, while one filled at 11 or later counts.
    ++notificationThreadSeqProcessed_;
    notificationThreadInError_ = err != 0;
    if (err != 0) notificationFailureSeq_ = notificationThreadSeqProcessed_;
  }

  FeedBuffer* retryList = nullptr;
  if (err == 0) {
    if (UpdateFetcherWithResponse(wi, &wi->iovArray_, &retryList)) {
      listener_->listenerFetchDataCv().SignalAll();
    }
  } else {
    // After a failed round trip every partition of the request is retried. The chain changes hands
    // here, so the work item no longer refers to it.
    retryList = wi->numFeeds_ > 0 ? wi->feedList_ : nullptr;
    wi->feedList_ = nullptr;
    // The request may have been carried out, its reply lost: the server's news of parked
    // partitions, which it gives once, may have gone with it, for this fetcher or another. A
    // helper's reply may carry such news as well as the long poll's.
    listener_->RescanParkedFeedsOfCluster(this);
  }

  if (retryList != nullptr) {
    listener_->UnlockListener();
    listener_->RetryFeedsAndMoveToCorrectFetcher(wi, retryList);
    listener_->LockListener();
  }
  TRACE(StreamsListener, Debug, "MemoryReserved-MemoryUsed %d-%d by wi %lld ishelper %d",
        wi->memRsvd_, wi->claimUsed_, reinterpret_cast<long long>(wi), wi->helper_);
  // Last, as it resets the reservation and the used amount that the steps above still read.
  wi->ReleaseMem();
  listener_->UnlockListener();
  return err;
}

// Undoes PopulateFetcherWorkItem for a request that was not sent. The partitions rejoin the active
// list at its tail, and their scans start from the same key next time because the scanners were
// not changed.
void MessageFetcher::GiveBackUnsent(FetcherWorkItem* wi) {
  listener_->listenerMtx().AssertHeld();
  FeedBuffer* next = nullptr;
  for (FeedBuffer* feed = wi->feedList_; feed != nullptr; feed = next) {
    next = feed->fnext_;
    feed->fnext_ = nullptr;
    RemoveFeedFromInFilling(feed);
    if (feed->subscribed()) AddToActiveFeeds(feed);
    // Dropped last, since it may be the final reference to the partition.
    feed->DecRefCount();
  }
  wi->feedList_ = nullptr;
  wi->ReleaseMem();
}

// Works in three steps: rows go into the scanners without the mutex, then each partition is put on
// the list its scan calls for, and last the server's idle and news notices are applied. Returns
// true when a scan brought rows, so that the polls are woken. Failed scans are chained on
// `retryScanList`, the last one first.
bool MessageFetcher::UpdateFetcherWithResponse(FetcherWorkItem* wi, IovArray* iovArray,
                                               FeedBuffer** retryScanList)
    REQUIRES(listener_->listenerMtx()) {
  MessageFetchResponse& resp = *wi->resp_;
  const int n = resp.responses_size();
  if (RpcBinding* first = binding()) {
    const IpParts ip = PartsOf(first);
    TRACE(StreamsListener, Debug,
          "MessageFetch for binding %p with host IP %lld.%lld.%lld.%lld:%lld got numRresponses %d",
          static_cast<void*>(first), ip.a, ip.b, ip.c, ip.d, ip.port, n);
  } else {
    TRACE(StreamsListener, Debug, "MessageFetch for binding %p got numRresponses %d",
          static_cast<void*>(first), n);
  }
  if (wi->req_->isnotificationrpc() && resp.has_isnewlistener() && resp.isnewlistener()) {
    // With this answer the parked partitions are scanned again rather than left to wait for a
    // notice.
    MoveAllInactiveFeedsToActive();
  }

  if (n > 0) {
    // The rows move into the scanners without the mutex: the partitions are in filling and hold
    // this round trip's reference, and each scanner guards its pages itself.
    listener_->UnlockListener();
    int nextIov = 0;
    FeedBuffer* feed = wi->feedList_;
    for (int i = 0; i < n && feed != nullptr; ++i, feed = feed->fnext_) {
      const ScanResponse& scan = resp.responses(i);
      iovec empty = {};
      iovec* iov = &empty;
      // Only scans with data have a buffer: data lengths of 300, 0 and 200 use buffers 0, none and
      // 1. The buffer is counted before the checks below, because a skipped scan must still use up
      // its own or later partitions would get the wrong rows.
      if (DataLengthOf(scan) > 0) {
        if (nextIov >= iovArray->niovs()) break;
        iov = iovArray->iov(nextIov++);
      }
      if (!feed->subscribed() || scan.status() != 0) continue;
      int32_t added = 0;
      // Read before the call, which is handed the buffer and may change it.
      const int64_t page = static_cast<int64_t>(iov->iov_len);
      UpdateFeedBuffer(feed, &scan, iov, feed->needsRefillPtr(), &added);
      wi->claimUsed_ += added;
      if (added > 0 && page > 0) feed->setPageClaim(PageClaimOf(added, page));
      TRACE(StreamsListener, Info,
            "MsgsRcvd Stream: [%s] Topic: [%s] feedid %d binding %p helper %d lastReadOff %llu "
            "bufSz %u",
            StreamOf(feed), TopicOf(feed), FeedIdOf(feed), static_cast<void*>(binding()),
            wi->helper_, feed->lastReadOff(), added);
    }
    listener_->LockListener();
    // Before any of these partitions goes to the polls.
    wi->ChargeRowsBeyondReservation();
  }

  bool gotRows = false;
  FeedBuffer* feed = wi->feedList_;
  FeedBuffer* next = nullptr;
  for (int i = 0; feed != nullptr; ++i, feed = next) {
    next = feed->fnext_;
    feed->fnext_ = nullptr;
    // The server gave no answer for this scan, so the partition goes back to be asked for again.
    if (i >= n) {
      RemoveFeedFromInFilling(feed);
      AddToActiveFeeds(feed);
      feed->DecRefCount();
      continue;
    }
    const ScanResponse& scan = resp.responses(i);
    // Unsubscribed during the round trip: it joins no list, and only the reference is given up.
    if (!feed->subscribed()) {
      RemoveFeedFromInFilling(feed);
      feed->DecRefCount();
      continue;
    }
    const int status = scan.status();
    if (status == 0) {
      RemoveFeedFromInFilling(feed);
      if (scan.rows_size() > 0) {
        listener_->AddFeedToHasDataList(feed);
        gotRows = true;
      }
      // A partition with enough buffered rows stays off the active list, so the next request does
      // not ask for more than the polls have room for.
      if (feed->needsRefill()) AddToActiveFeeds(feed);
      feed->DecRefCount();
      continue;
    }
    RpcBinding* first = binding();
    const IpParts ip = first != nullptr ? PartsOf(first) : IpParts{};
    if (IsExpectedScanFailure(status)) {
      TRACE(StreamsListener, Debug,
            "Binding %p with host IP %lld.%lld.%lld.%lld:%lld scan failed with err %d",
            static_cast<void*>(first), ip.a, ip.b, ip.c, ip.d, ip.port, status);
    } else {
      TRACE(StreamsListener, Err,
            "Binding %p with host IP %lld.%lld.%lld.%lld:%lld scan failed with err %d",
            static_cast<void*>(first), ip.a, ip.b, ip.c, ip.d, ip.port, status);
      FlushThisThreadsTrace();
    }
    // Still in filling and with the round trip's reference: the retry takes both over.
    feed->fnext_ = *retryScanList;
    *retryScanList = feed;
  }
  wi->feedList_ = nullptr;

  // Taken while the listener's mutex is held, and needed by the lookups below. Code that takes
  // both must keep this order.
  listener_->LockOpenStream();
  // After a failed notification request the server's word that a partition went idle may be older
  // than news that was lost with it; a request filled after the failure scanned afresh, and its
  // word holds. Ignored, it would have the helpers scan the empty partitions over and over until
  // the next notification request returns, which the server may hold for long.
  // Nor does the word of a request filled before any round trip of the consumer failed: the lost
  // reply may have carried the news of a partition that this one calls idle, which the server
  // gives once; parked, it would wait for news that has already gone.
  const bool idleWordHolds =
      (!notificationThreadInError_ || wi->prevNotificationThreadSeq_ >= notificationFailureSeq_) &&
      wi->fetchFailuresAtFill_ == listener_->fetchFailures();
  if (resp.activetoinactivefeeds_size() > 0 && idleWordHolds) {
    TRACE(StreamsListener, Debug, "Moving active feeds to inactive");
    for (const MessageFetchResponse_FeedInfo& info : resp.activetoinactivefeeds()) {
      FeedBuffer* idle = LookupFeedHashMap(listener_, info);
      // One in filling has a scan of its own under way, and a parked one needs nothing more.
      if (idle == nullptr || idle->listType() != FeedsListTypeActive) continue;
      TRACE(StreamsListener, Info,
            "NotifyInactive Stream: [%s] Topic: [%s] feedid %d binding %p helper %d activatedSeq "
            "%llu prevNSeq %llu",
            StreamOf(idle), TopicOf(idle), FeedIdOf(idle), static_cast<void*>(binding()),
            wi->helper_, idle->activatedAtSeq(), wi->prevNotificationThreadSeq_);
      // Activated after this request was filled: the server's word predates the activation.
      if (wi->prevNotificationThreadSeq_ >= idle->activatedAtSeq()) {
        RemoveFeedFromActiveList(idle);
        DeactivateFeed(idle);
        AddInactiveFeed(idle);
      }
    }
  }
  TRACE(StreamsListener, Debug, "Moving inactive feeds to active");
  // Handled after the idle notices, so a partition named in both lists of one reply ends up
  // active.
  for (const MessageFetchResponse_FeedInfo& info : resp.inactivetoactivefeeds()) {
    MessageFetcher* owner = this;
    FeedBuffer* woken = LookupFeedHashMap(listener_, info);
    // A server of several server sets tells whichever of their fetchers asks next that a
    // partition has news, and says it once: one parked by another fetcher (its tablet since split
    // off or moved to this server, or a server that these sets share) wakes there.
    if (woken == nullptr) woken = listener_->LookupFeedInOtherFetchers(this, info, &owner);
    if (woken == nullptr) continue;
    TRACE(StreamsListener, Info,
          "NotifyActive Stream: [%s] Topic: [%s] feedid %d binding %p helper %d listType %d "
          "activatedSeq %llu",
          StreamOf(woken), TopicOf(woken), FeedIdOf(woken), static_cast<void*>(binding()),
          wi->helper_, woken->listType(), woken->activatedAtSeq());
    if (woken->listType() == FeedsListTypeInactive) {
      owner->RemoveFeedFromInactiveList(woken);
      owner->ActivateAndAddToActiveFeeds(woken);
    } else {
      // Not parked, but the fresh sequence number still matters: an idle notice for a request
      // filled before this news can no longer park the partition.
      owner->ActivateFeed(woken);
    }
  }
  listener_->UnlockOpenStream();
  return gotRows;
}

void MessageFetcher::UpdateFeedBuffer(FeedBuffer* feed, const ScanResponse* resp, iovec* iov,
                                      bool* needsRefill, int32_t* sizeAdded) {
  // Must be entered without the listener's mutex, which is taken further down for the
  // end-of-partition report.
  Scanner* scanner = feed->scanner();
  scanner->UpdateScanAheadBuffer(resp, iov, needsRefill, TovrinScanNextKey, DecodeScannedRow,
                                 sizeAdded);
  ListenerImpl* listener = feed->listener();
  if (!listener->config().zeroOffsetOnEof() || scanner->nemptyscans() <= 0) return;

  // The read position and the error list belong to the consumer's mutex, which comes before the
  // scanner's.
  listener->LockListener();
  {
    MutexLock lock(scanner->fetchMutex());
    // Reported only when the polls have emptied the scanner, no more rows are known and something
    // was read since the last report. After a report at offset 20, the next needs a read beyond
    // 20.
    if (!scanner->HasFetchedBuffers() && !scanner->HasMoreRows() &&
        feed->lastEOFOff() < feed->lastReadOff()) {
      TRACE(StreamsListener, Debug,
            "Feed Stream: [%s] Topic: [%s] feedid %d adding EOF with nemptyscans %d lastEOFOff "
            "%lld",
            StreamOf(feed), TopicOf(feed), FeedIdOf(feed), scanner->nemptyscans(),
            feed->lastEOFOff());
      if (listener->numFeedWithErrors() < ListenerImpl::kMaxErrorListForEof) {
        // The list gets a copy, so the report does not depend on the partition staying alive.
        listener->AddTopicFeedToFeedWithErrorList(NewFeedCopy(feed->feedInfo()),
                                                  kEndOfPartitionReport);
      }
      feed->setLastEOFOff(feed->lastReadOff());
    }
  }
  listener->UnlockListener();
}

// Turns one scanned row into its messages for the scanner, with the new arrays placed in `arena`.
// Returns 0 or EINVAL; the exact decoder error appears only in the trace.
int MessageFetcher::DecodeScannedRow(Inode* inode, Arena* arena, ScannedRow* row) {
  const TovrinInternalDefaults& defaults = TovrinDefaults();
  const StringRef key(row->data, row->keyLength);
  if (row->families <= 0) {
    TRACE(StreamsListener, Err, "Message row without a column family");
    return EINVAL;
  }

  PerCFRowCol family{
      row->fIds[0], StringRef(row->data + row->keyLength, static_cast<uint32_t>(row->fLengths[0]))};
  PerCFRowCol* families[] = {&family};
  JsonRecord record(key, arena, /*isRoot=*/true, /*isArray=*/false, /*init=*/false);
  if (int err = JsonCoDec::decode(arena, inode, families, 1, &record)) {
    TRACE(StreamsListener, Err, "Decoder failed with err %s(%d)", STRERROR(err), err);
    FlushThisThreadsTrace();
    return EINVAL;
  }

  uint32_t topicUniq = 0;
  StringRef seqPrefix;
  // Topic, partition and sequence come from the row key alone. A key of another kind is refused,
  // since it does not stand for messages.
  if (TovrinSharedKeyFormat().DecodeMsgKey(key, &row->topic, &row->feedId, &topicUniq, &seqPrefix,
                                           &row->seq) != TOVRIN_MSG_KEY_SEQNUM) {
    char text[512];
    TRACE(StreamsListener, Err, "RowKey:[%s] of incorrect format",
          DumpPrintableString(key, text, sizeof text));
    FlushThisThreadsTrace();
    return EINVAL;
  }
  if (row->err != 0) {
    TRACE(StreamsListener, Err, "Decoder failed with err %d", row->err);
    return EINVAL;
  }
  Document* document = record.document();
  if (document == nullptr) {
    TRACE(StreamsListener, Err, "Message row without a document");
    return EINVAL;
  }
  row->timestamp = document->timeDescriptor().GetUpdateTime().Time();

  const DocValue* list = document->GetValueAtPath(defaults.fmsgslist());
  const Document* messages = list != nullptr && list->IsArray() ? list->nested() : nullptr;
  if (messages == nullptr) {
    // The writer always stores the message array.
    TRACE(StreamsListener, Err, "Message row without its messages");
    return EINVAL;
  }
  const DocValue* producer = document->GetValueAtPath(defaults.fmsgsprod());
  // Null when the row names no producer, which is not an error.
  row->producerJson = const_cast<DocValue*>(producer);

  const auto slots = messages->slots();
  row->numMsgs = static_cast<int32_t>(slots.size());
  // A row with an empty array succeeds, and its value arrays are not set.
  if (row->numMsgs == 0) return 0;
  row->keyBinaryValues = NewArrayInArena<StringValue>(arena, slots.size()).data();
  row->valueBinaryValues = NewArrayInArena<StringValue>(arena, slots.size()).data();
  for (size_t i = 0; i < slots.size(); ++i) {
    const DocValue* message = slots[i] != nullptr ? slots[i]->value() : nullptr;
    const Document* body = message != nullptr ? message->nested() : nullptr;
    const DocValue* value = body != nullptr ? body->GetValueAtPath(defaults.fmsgsvalue()) : nullptr;
    // A message must have a value of bytes, whereas its key is optional: one that is missing or of
    // another type becomes a null key of length 0.
    if (value == nullptr || !IsBytesType(value->GetType())) {
      TRACE(StreamsListener, Err, "Message %lld of a row has no value", static_cast<long long>(i));
      // The arrays are only partly filled at this point; a count of zero keeps readers away from
      // them.
      row->numMsgs = 0;
      return EINVAL;
    }
    row->valueBinaryValues[i] = value->GetBinaryValue();
    const DocValue* msgKey = body->GetValueAtPath(defaults.fmsgskey());
    row->keyBinaryValues[i] = msgKey != nullptr && IsBytesType(msgKey->GetType())
                                  ? msgKey->GetBinaryValue()
                                  : StringValue{nullptr, 0};
  }
  return 0;
}

}  // namespace vesk::fs
