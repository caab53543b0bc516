// The consumer's side of fetching: one thread per server set, helper round trips on the write
// queue, the buffer budget that all of them share, and moving partitions to the fetcher of the
// servers that hold them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/server_address.h"
#include "base/thread.h"
#include "rpc/rpc_binding.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "stream/message_fetcher.h"
#include "stream/stream_keys.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// After a main round trip that failed, the fetcher waits this long (or until a partition needs
// it) before it asks again, so that a server that refuses at once is not asked in a busy loop.
constexpr int64_t kFailedRoundTripPauseMs = 100;

bool SameBindings(const std::vector<RpcBinding*>& a, RpcBinding* const* b, int32_t numB) {
  return static_cast<int32_t>(a.size()) == numB && std::equal(a.begin(), a.end(), b);
}

}  // namespace

char* TovrinScanNextKey(StringRef lastKey, size_t* nextKeyLength) {
  const std::string next = TovrinGetNextKey(lastKey);
  *nextKeyLength = next.size();
  char* bytes = new char[next.size() + 1];
  std::memcpy(bytes, next.data(), next.size());
  bytes[next.size()] = '\0';
  return bytes;
}

// ---- The buffer budget ----

bool ListenerImpl::CheckAndScheduleFetcherWI(FetcherWorkItem* wi) {
  MessageFetcher* fetcher = wi->fetcher();
  if (closed_) {
    if (wi->helper()) fetcher->AddFetcherWIToIdleList(wi);
    return false;
  }
  if (curBufferMemoryInUse_ < config().bufferMaxSize()) {
    wi->set_memRsvd(fetcher->NextReservation());
    curBufferMemoryInUse_ += wi->memRsvd();
  } else if (wi->memRsvd() == 0) {
    TRACE(StreamsListener, Debug,
          "Current Size of pendingFetcherWIs %d, new wi %lld ishelper %d getting added",
          static_cast<int>(pendingFetcherWIs_.size()),
          static_cast<long long>(reinterpret_cast<uintptr_t>(wi)), wi->helper() ? 1 : 0);
    pendingFetcherWIs_.push_back(wi);
    // A helper waits without a thread; ReleaseBufferMemClaim runs it when room comes back.
    if (wi->helper()) return false;
    // The main item is filled where its room is given (ReleaseBufferMemClaim), so that the room it
    // takes counts before any other item is let go.
    while (wi->memRsvd() == 0 && !closed_) wi->memClaimCV().Wait(listenerMtx_);
    if (wi->memRsvd() == 0) {
      std::erase(pendingFetcherWIs_, wi);
      return false;
    }
    if (wi->numFeeds() > 0 || !fetcher->hasActiveFeeds()) return true;
    // Partitions became active while its thread woke, their signal given to nobody: it asks again
    // rather than sleep while they wait.
    wi->ReleaseMem();
    return CheckAndScheduleFetcherWI(wi);
  }
  return FillReservedWI(wi);
}

bool ListenerImpl::FillReservedWI(FetcherWorkItem* wi) {
  MessageFetcher* fetcher = wi->fetcher();
  TRACE(StreamsListener, Debug,
        "curBufferMemoryInUse %lld after reservation for wi %lld ishelper %d",
        static_cast<long long>(curBufferMemoryInUse_),
        static_cast<long long>(reinterpret_cast<uintptr_t>(wi)), wi->helper() ? 1 : 0);
  fetcher->PopulateFetcherWorkItem(wi);
  if (wi->numFeeds() > 0) {
    // The reply may carry a page for each partition, and its rows take more once decoded: the
    // reservation becomes what they may take, so that the round trips under way never bring more
    // than the budget has let them.
    const int64_t more = wi->MemNeeded() - wi->memRsvd();
    wi->set_memRsvd(static_cast<int32_t>(wi->memRsvd() + more));
    if (more > 0) {
      curBufferMemoryInUse_ += more;
    } else {
      ReleaseBufferMemClaim(-more);
    }
    if (wi->helper()) {
      wi->rbuf_ = g_WriteQueue().ScheduleAsyncRequest(
          [this, wi](JNIEnv* env) { FetcherMessageFetchCB(env, wi); });
    }
    return true;
  }
  if (!wi->helper()) return true;
  wi->ReleaseMem();
  fetcher->AddFetcherWIToIdleList(wi);
  return false;
}

void ListenerImpl::ReleaseBufferMemClaim(int64_t claimSzLeft) {
  if (claimSzLeft == 0) return;
  TRACE(StreamsListener, Debug, "curBufferMemoryInUse %lld claimReturned %lld",
        static_cast<long long>(curBufferMemoryInUse_), static_cast<long long>(claimSzLeft));
  curBufferMemoryInUse_ -= claimSzLeft;
  while (!pendingFetcherWIs_.empty() && curBufferMemoryInUse_ < config().bufferMaxSize()) {
    FetcherWorkItem* wi = pendingFetcherWIs_.front();
    pendingFetcherWIs_.pop_front();
    if (wi->helper()) {
      (void)CheckAndScheduleFetcherWI(wi);
    } else if (closed_) {
      // A closing consumer starts no round trip: the item wakes to no room and ends.
      wi->memClaimCV().SignalAll();
    } else {
      // Reserved and filled at once: filled later, when its thread wakes, it could take more
      // than the budget had room for by then.
      wi->set_memRsvd(wi->fetcher()->NextReservation());
      curBufferMemoryInUse_ += wi->memRsvd();
      (void)FillReservedWI(wi);
      wi->memClaimCV().SignalAll();
    }
  }
}

// ---- Fetchers ----

MessageFetcher* ListenerImpl::LookupFetcher(RpcBinding* const* bindings, int32_t numBindings,
                                            TulmClient* tulmclient) {
  RpcBindingsAndTulmClient key;
  key.tulmclient = tulmclient;
  key.bindings = numBindings > 0 ? bindings : nullptr;
  key.numBindings = numBindings > 0 ? numBindings : 0;
  return msgFetcherMap_.Lookup(&key);
}

FeedBuffer* ListenerImpl::LookupFeedInOtherFetchers(const MessageFetcher* asked,
                                                    const MessageFetchResponse_FeedInfo& info,
                                                    MessageFetcher** owner) {
  for (ServerIdToMsgFetcher::Iterator it(&msgFetcherMap_); it.IsValid(); it.Next()) {
    MessageFetcher* fetcher = it.Value();
    if (fetcher == asked) continue;
    if (FeedBuffer* feed = fetcher->LookupFeedHashMap(this, info)) {
      *owner = fetcher;
      return feed;
    }
  }
  return nullptr;
}

void ListenerImpl::RescanParkedFeedsOfCluster(const MessageFetcher* failed) {
  ++fetchFailures_;
  for (ServerIdToMsgFetcher::Iterator it(&msgFetcherMap_); it.IsValid(); it.Next()) {
    MessageFetcher* fetcher = it.Value();
    if (fetcher == failed || fetcher->tulmClnt() == failed->tulmClnt()) {
      fetcher->MoveAllInactiveFeedsToActive();
    }
  }
}

MessageFetcher* ListenerImpl::LookupAndCreate(RpcBinding* const* bindings, int32_t numBindings,
                                              TulmClient* tulmclient) {
  if (MessageFetcher* fetcher = LookupFetcher(bindings, numBindings, tulmclient)) return fetcher;
  // The deletion joins the fetcher threads it finds once closed; none may start after that.
  if (closed_) return nullptr;
  auto key = std::make_unique<RpcBindingsAndTulmClient>();
  key->tulmclient = tulmclient;
  if (numBindings > 0) {
    key->owned.assign(bindings, bindings + numBindings);
    key->bindings = key->owned.data();
    key->numBindings = numBindings;
  }
  auto* fetcher = new MessageFetcher();
  (void)fetcher->Init(key->bindings, key->numBindings, tulmclient, this);
  msgFetcherMap_.Insert(key.get(), fetcher);
  fetcherKeys_.push_back(std::move(key));
  std::thread thread;
  if (const int err = StartThread("vesk-fetcher", [fetcher] { FetcherThread(fetcher); }, &thread)) {
    TRACE(StreamsListener, Err, "Could not start a fetcher thread, err:%lld",
          static_cast<long long>(err));
  } else {
    fetcherThreads_.push_back(std::move(thread));
  }
  return fetcher;
}

void ListenerImpl::FetcherThread(MessageFetcher* fetcher) {
  ListenerImpl* listener = fetcher->listener();
  while (!listener->closed()) {
    listener->FetchData(fetcher->bindings(), fetcher->numBindings(), fetcher->tulmClnt());
  }
  if (fetcher->numBindings() > 0) {
    TRACE(StreamsListener, Debug, "FetcherThread: thread for binding %p returning",
          static_cast<const void*>(fetcher->bindings()[0]));
  } else {
    TRACE(StreamsListener, Debug, "FetcherThread: thread for null binding returning");
  }
}

bool ListenerImpl::ScheduleMessageFetcherHelper(MessageFetcher* fetcher) {
  if (!fetcher->notificationThreadStarted() || fetcher->nIdleWI() == 0) return false;
  FetcherWorkItem* helper = fetcher->TakeIdleWI();
  if (helper == nullptr) return false;
  return CheckAndScheduleFetcherWI(helper);
}

void ListenerImpl::FetcherMessageFetchCB(JNIEnv* /*env*/, FetcherWorkItem* wi) {
  (void)wi->fetcher()->FetchMessagesForWI(wi);
  MutexLock lock(listenerMtx_);
  // A helper goes on while it finds partitions and memory.
  (void)CheckAndScheduleFetcherWI(wi);
  Scanner::BufferInfo* freed = GetFreedBuffers();
  lock.Unlock();
  ReleaseMemForBufferList(freed);
}

void ListenerImpl::FetchData(RpcBinding* const* bindings, int32_t numBindings,
                             TulmClient* tulmclient) {
  MessageFetcher* fetcher = nullptr;
  {
    MutexLock lock(listenerMtx_);
    if (closed_) return;
    fetcher = LookupFetcher(bindings, numBindings, tulmclient);
    if (fetcher == nullptr) {
      if (numBindings > 0) {
        const uint32_t ip = bindings[0]->LowestPeerIp();
        TRACE(StreamsListener, Err,
              "MessageFetcher for binding %llu with host IP %lld.%lld.%lld.%lld:%lld tulmclient "
              "%lld missing. Ignore FetchData.",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bindings[0])),
              static_cast<long long>((ip >> 24) & 0xff), static_cast<long long>((ip >> 16) & 0xff),
              static_cast<long long>((ip >> 8) & 0xff), static_cast<long long>(ip & 0xff),
              static_cast<long long>(PortOf(bindings[0]->GetPeer())),
              static_cast<long long>(reinterpret_cast<uintptr_t>(tulmclient)));
      } else {
        TRACE(StreamsListener, Err,
              "MessageFetcher for null bindings tulmclient %lld missing. Ignore FetchData.",
              static_cast<long long>(reinterpret_cast<uintptr_t>(tulmclient)));
      }
      return;
    }
    fetcher->set_notificationThreadStarted(true);
  }

  FetcherWorkItem* const mainWI = fetcher->mainWI();
  bool lastFailed = false;
  while (true) {
    fetcher->FetchStartOffsets();
    MutexLock lock(listenerMtx_);
    if (closed_) break;
    if (lastFailed) {
      fetcher->activefeedCV().WaitFor(listenerMtx_,
                                      std::chrono::milliseconds(kFailedRoundTripPauseMs));
      if (closed_) break;
    }
    (void)CheckAndScheduleFetcherWI(mainWI);
    if (closed_) break;
    if (mainWI->numFeeds() > 0) {
      while (ScheduleMessageFetcherHelper(fetcher)) {
      }
    } else {
      TRACE(StreamsListener, Debug, "No feedbuffer to update for bindings %llu",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bindings)));
      if (numBindings > 0) {
        const uint32_t ip = bindings[0]->LowestPeerIp();
        TRACE(StreamsListener, Debug,
              "No feedbuffer to update for binding %llu with host IP %lld.%lld.%lld.%lld:%lld",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bindings[0])),
              static_cast<long long>((ip >> 24) & 0xff), static_cast<long long>((ip >> 16) & 0xff),
              static_cast<long long>((ip >> 8) & 0xff), static_cast<long long>(ip & 0xff),
              static_cast<long long>(PortOf(bindings[0]->GetPeer())));
      }
      if (!fetcher->hasInactiveFeeds() &&
          fetcher->nIdleWI() == MessageFetcher::kMaxParallelRpcs - 1) {
        // Nothing to scan and nothing parked: sleep until a partition needs this fetcher. A
        // partition whose start offset could not be read yet is tried again soon.
        mainWI->ReleaseMem();
        const int64_t sleepMs =
            fetcher->hasStartOffsetFeeds() ? kFailedRoundTripPauseMs : kIdleFetcherSleepIntervalMs;
        fetcher->activefeedCV().WaitFor(listenerMtx_, std::chrono::milliseconds(sleepMs));
        Scanner::BufferInfo* freed = GetFreedBuffers();
        lock.Unlock();
        ReleaseMemForBufferList(freed);
        lastFailed = false;
        continue;
      }
    }
    Scanner::BufferInfo* freed = GetFreedBuffers();
    lock.Unlock();
    ReleaseMemForBufferList(freed);
    // The long poll: it carries the partitions to scan, or none, and waits for new messages.
    lastFailed = fetcher->FetchMessagesForWI(mainWI) != 0;
  }

  MutexLock lock(listenerMtx_);
  TRACE(StreamsListener, Debug, "FetchData failed as ListenerImpl is marked for close");
  // Room given back just before the close filled the main item, which now goes nowhere.
  fetcher->GiveBackUnsent(mainWI);
  // Items waiting for memory have no thread: they go back to the idle list here.
  for (auto it = pendingFetcherWIs_.begin(); it != pendingFetcherWIs_.end();) {
    if ((*it)->fetcher() != fetcher) {
      ++it;
      continue;
    }
    FetcherWorkItem* wi = *it;
    it = pendingFetcherWIs_.erase(it);
    if (wi->helper()) fetcher->AddFetcherWIToIdleList(wi);
  }
  while (fetcher->nIdleWI() < MessageFetcher::kMaxParallelRpcs - 1) {
    fetcher->helperwiCV().WaitFor(listenerMtx_,
                                  std::chrono::milliseconds(kIdleFetcherSleepIntervalMs));
  }
}

void ListenerImpl::RetryFeedsAndMoveToCorrectFetcher(FetcherWorkItem* wi,
                                                     FeedBuffer* retryScanList) {
  MessageFetcher* fetcher = wi->fetcher();
  std::vector<std::pair<FeedBuffer*, bool>> refills;
  std::vector<std::pair<FeedBuffer*, int64_t>> pageClaims;
  for (FeedBuffer* fb = retryScanList; fb != nullptr; fb = fb->fnext_) {
    if (fetcher->numBindings() > 0) {
      TRACE(StreamsListener, Debug, "SingleScan needed to fix error for binding %p",
            static_cast<const void*>(fetcher->bindings()[0]));
    } else {
      TRACE(StreamsListener, Debug, "SingleScan needed to fix error for null bindings");
    }
    bool subscribed = false;
    Scanner* scanner = nullptr;
    {
      MutexLock lock(listenerMtx_);
      subscribed = fb->subscribed();
      scanner = fb->scanner();
    }
    // A direct scan finds the tablet and its servers again. The round trip's reference keeps the
    // record and its scanner alive.
    if (subscribed && scanner != nullptr) {
      int32_t added = 0;
      bool needsRefill = false;
      scanner->FetchData(&needsRefill, TovrinScanNextKey, MessageFetcher::DecodeScannedRow, &added);
      refills.emplace_back(fb, needsRefill);
      const int64_t page = scanner->expectedSize();
      if (added > 0 && page > 0) {
        pageClaims.emplace_back(fb, MessageFetcher::PageClaimOf(added, page));
      }
      // Charged before the next partition's scan: a partition that polls read already can hand
      // these rows out at once.
      MutexLock lock(listenerMtx_);
      wi->AddClaimUsed(added);
      wi->ChargeRowsBeyondReservation();
    }
  }

  MutexLock lock(listenerMtx_);
  for (const auto& [fb, needsRefill] : refills) fb->setNeedsRefill(needsRefill);
  for (const auto& [fb, claim] : pageClaims) fb->setPageClaim(claim);
  bool wakePoll = false;
  for (FeedBuffer* fb = retryScanList; fb != nullptr;) {
    FeedBuffer* const next = fb->fnext_;
    TRACE(StreamsListener, Debug, "Moving fetcher for stream %s, feedbuffer %p, tulmclient %p",
          fb->feedInfo()->normalizedStreamName(), static_cast<const void*>(fb),
          static_cast<const void*>(fb->tulmClnt()));
    fetcher->RemoveFeedFromInFilling(fb);
    if (fb->subscribed()) {
      wakePoll = true;
      AddFeedToHasDataList(fb);
      Scanner* scanner = fb->scanner();
      if (scanner != nullptr && !scanner->lastBindings().empty() &&
          !SameBindings(scanner->lastBindings(), fetcher->bindings(), fetcher->numBindings())) {
        MessageFetcher* dst =
            LookupAndCreate(scanner->lastBindings().data(), scanner->numBindings(), fb->tulmClnt());
        if (dst != nullptr) fetcher->MoveFeedToFetcher(fb, dst);
      } else if (fb->needsRefill()) {
        fetcher->AddToActiveFeeds(fb);
      }
    }
    fb->DecRefCount();
    fb = next;
  }
  if (wakePoll) listenerFetchDataCv_.SignalAll();
}

}  // namespace vesk::fs
