// The stream server's fetches of message rows and its measures of partitions.

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/streams/consumers.h"
#include "standin/cluster/streams/family_document.h"
#include "standin/cluster/streams/stream_procedures.h"
#include "standin/cluster/streams/stream_store.h"
#include "standin/cluster/tables/page_writer.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::standin::streams {

void HeldFetch::Wake() {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  woken_.notify_all();
}

bool HeldFetch::Ended() {
  const std::lock_guard lock(mutex_);
  return ended_;
}

void HeldFetch::Await(std::shared_ptr<HeldFetch> fetch, uint64_t millis,
                      std::function<void()> resume) {
  std::thread([fetch = std::move(fetch), millis, resume = std::move(resume)] {
    {
      std::unique_lock lock(fetch->mutex_);
      fetch->woken_.wait_for(lock, std::chrono::milliseconds(millis),
                             [&] { return fetch->ended_; });
      fetch->ended_ = true;
    }
    resume();
  }).detach();
}

void Consumers::Stopped(const Machine& machine) {
  std::erase_if(held, [&](const std::shared_ptr<HeldFetch>& fetch) {
    if (fetch->machine == &machine) fetch->Wake();
    return fetch->Ended();
  });
}

FetchScript Consumers::Strike(const Machine* machine, bool hasData) {
  for (auto it = fetchScripts.begin(); it != fetchScripts.end(); ++it) {
    if ((it->machine && it->machine != machine) || (it->dataChange != 0 && !hasData)) continue;
    FetchScript struck = *it;
    if (--it->count <= 0) fetchScripts.erase(it);
    return struck;
  }
  return {};
}

int StrikeCall(std::vector<CallScript>& scripts, const Machine* machine) {
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->machine && it->machine != machine) continue;
    const int status = it->status;
    if (--it->count <= 0) scripts.erase(it);
    return status;
  }
  return 0;
}

namespace {

FeedName NameOf(const Stream& stream, std::string_view prefix) {
  return {stream.table->fid, std::string(prefix)};
}

void Describe(const FeedName& name, MessageFetchResponse_FeedInfo* info) {
  SetFid(name.stream, info->mutable_tablefid());
  info->set_topicname(name.prefix);
}

// How one scan of a fetch went, beside its response.
struct Scanned {
  std::optional<FeedName> feed;  // The partition that it read, when it names one.
  bool toTheEnd = false;         // No message of the partition is left after what it returned.
};

// One entry of a fetch, read like a consumer's table scan: the rows from its start key on, as far
// as its page and what is left of the fetch's allow. Its bytes join the fetch's one page.
Scanned ScanFeed(Call& call, const ScanRequest& request, size_t room, tables::PageWriter& page,
                 ScanResponse& response) {
  Scanned scanned;
  const tables::Place place = call.cluster.tables.ReachTablet(call, request.tablet(), false);
  call.caller.Needs(Caller::kRead, call.cluster.tables.NodeOf(place.table));
  tables::TableStore::CheckKey(place.tablet, request.startkey());
  Stream* stream = call.cluster.streams.StreamOf(place.tablet);
  const std::optional<MessageKeyParts> start = ParseMessageKey(request.startkey());
  if (stream && start) scanned.feed = NameOf(*stream, start->prefix);

  std::string_view end = place.tablet.end;
  if (!request.endkey().empty() && (end.empty() || request.endkey() < end)) end = request.endkey();
  const tables::RowSelection selection = WholeRows(place.table);
  const size_t limit = page.size() + std::min<size_t>(room, request.bufsz());
  std::vector<tables::FamilyLength> lengths;
  bool cut = false;
  std::optional<std::string> last;
  for (const auto& at : place.tablet.rows.Within(request.startkey(), end)) {
    const size_t before = page.size();
    page.Write(at.key());
    FailIf(!tables::TabletRows::Read(at, selection, page, &lengths), EIO);
    if (lengths.empty()) {
      page.Truncate(before);
      continue;
    }
    // A row that alone is larger than the page still travels, so that the partition goes on.
    if (page.size() > limit && response.rows_size() > 0) {
      page.Truncate(before);
      cut = true;
      break;
    }
    ScanRow* row = response.add_rows();
    row->set_keylength(at.key().size());
    for (const tables::FamilyLength& length : lengths) {
      FamilyValueIndex* value = row->add_values();
      value->set_id(length.id);
      value->set_length(length.length);
    }
    last = at.key();
    if (page.size() >= limit) {
      cut = true;
      break;
    }
  }
  // An empty scan at the end of a tablet that its partition has been written past is told where
  // its range goes on, as a table scan is: a split inside the partition has put the rest of it in
  // the next tablet, which the consumer's start key, just after the last row it got, would never
  // reach. Before that the partition's next message still comes here, and the consumer waits.
  const bool goesOn = !place.tablet.end.empty() &&
                      (request.endkey().empty() || request.endkey() > place.tablet.end);
  if (stream && !cut && goesOn && response.rows_size() == 0 &&
      StreamStore::WrittenPast(*stream, request.startkey(), place.tablet.end)) {
    response.set_nextkey(place.tablet.end);
  }
  if (!scanned.feed || cut) return scanned;
  // A scan that has read up to its end key has seen all the partition's rows; one whose range goes
  // on in the next tablet learns from the index whether rows follow there.
  if (place.tablet.end.empty() || (!request.endkey().empty() && request.endkey() <= end)) {
    scanned.toTheEnd = true;
    return scanned;
  }
  const Feed* feed = StreamStore::FindFeed(*stream, start->prefix);
  if (!feed) {
    scanned.toTheEnd = true;
    return scanned;
  }
  const int64_t after = last ? ParseMessageKey(*last)->seq : start->seq - 1;
  scanned.toTheEnd = feed->rows.upper_bound(after) == feed->rows.end();
  return scanned;
}

// Makes the page the reply's data, sealed under a new key on a secure cluster.
void SendPage(Call& call, tables::PageWriter& page, MessageFetchResponse& response) {
  if (page.size() == 0) return;
  Key* sealingKey = call.cluster.options.secure ? response.mutable_msgfetchkey() : nullptr;
  const std::span<uint8_t> sent = page.Send(call, sealingKey);
  if (sealingKey) response.set_encryptedlength(sent.size());
}

// The tablet that is to hold a partition's message at `seq`.
const tables::Tablet& TabletFor(Stream& stream, std::string_view prefix, int64_t seq) {
  return tables::TableStore::TabletOf(*stream.table, MessageKey(prefix, seq));
}

// A partition's place as it is parked now.
ParkedFeed ParkHere(Stream& stream, const FeedName& name) {
  const Feed* feed = StreamStore::FindFeed(stream, name.prefix);
  const int64_t nextSeq = feed ? feed->nextSeq : 1;
  const tables::Tablet& tablet = TabletFor(stream, name.prefix, nextSeq);
  return {nextSeq, tablet.fid, tablet.fid.cid};
}

// Whether `machine` watches a partition parked in container `cid`: whether it serves it. A
// consumer keeps one fetcher per set of servers and learns of a partition only from the servers
// that parked it: news of it in the reply of another server would be dropped there and lost.
bool Watches(Cluster& cluster, const Machine& machine, uint32_t cid) {
  const Container* container = cluster.store.FindContainer(cid);
  return container &&
         std::ranges::find(container->servers, machine.index) != container->servers.end();
}

// The parked partitions of a listener that `machine` watches.
std::vector<FeedName> ParkedAt(Cluster& cluster, const Machine& machine,
                               const FetchListener& listener) {
  std::vector<FeedName> parked;
  for (const auto& [name, where] : listener.parked) {
    if (Watches(cluster, machine, where.cid)) parked.push_back(name);
  }
  return parked;
}

// Wakes the held fetches that wait for the partition: those that scan it, and those of a listener
// that has it parked where they are, as it is parked now; and forgets those whose wait has ended.
void WakeFetches(Cluster& cluster, const FeedName& name) {
  Consumers& consumers = cluster.consumers;
  std::erase_if(consumers.held, [&](const std::shared_ptr<HeldFetch>& fetch) {
    bool waits = fetch->watched.contains(name);
    const auto listener = consumers.listeners.find(fetch->listener);
    if (!waits && listener != consumers.listeners.end()) {
      const auto parked = listener->second.parked.find(name);
      waits = parked != listener->second.parked.end() &&
              Watches(cluster, *fetch->machine, parked->second.cid);
    }
    if (waits) fetch->Wake();
    return fetch->Ended();
  });
}

void ListenForPuts(Cluster& cluster) {
  Consumers& consumers = cluster.consumers;
  if (consumers.putHook != 0) return;
  consumers.putHook =
      cluster.streams.AddPutHook([&cluster](Stream& stream, Feed& feed, const MessageRow&) {
        WakeFetches(cluster, NameOf(stream, feed.prefix));
      });
}

// Those of them to wake: the ones that have had a message since they were reported idle, and the
// ones whose next message no longer goes to the tablet that they were parked in (split off or
// moved), which these servers can no longer watch. The consumer's scan of such a partition learns
// of the change and takes it to the fetcher of its new servers.
std::vector<FeedName> Revived(Cluster& cluster, const Machine& machine,
                              const FetchListener& listener) {
  std::vector<FeedName> revived;
  for (const FeedName& name : ParkedAt(cluster, machine, listener)) {
    const ParkedFeed& where = listener.parked.at(name);
    Stream* stream = cluster.streams.FindStream(name.stream);
    if (!stream) continue;
    const Feed* feed = StreamStore::FindFeed(*stream, name.prefix);
    const bool grown = feed && feed->nextSeq > where.nextSeq;
    if (grown || TabletFor(*stream, name.prefix, where.nextSeq).fid != where.tablet) {
      revived.push_back(name);
    }
  }
  return revived;
}

void Fetch(Call& call, const MessageFetchRequest& request, MessageFetchResponse& response) {
  Cluster& cluster = call.cluster;
  Consumers& consumers = cluster.consumers;
  if (request.isnotificationrpc()) {
    const int status = StrikeCall(consumers.notificationScripts, call.machine);
    FailIf(status != 0, status);
  }
  ListenForPuts(cluster);
  const bool isNew =
      !request.listenerid().empty() && !consumers.listeners.contains(request.listenerid());
  FetchListener* listener =
      request.listenerid().empty() ? nullptr : &consumers.listeners[request.listenerid()];
  if (isNew) response.set_isnewlistener(true);

  // Grows as needed.
  tables::PageWriter page(std::min<size_t>(request.bufsz(), 1 << 20) + (64 << 10));
  const size_t allowed = request.bufsz() > 0 ? request.bufsz() : SIZE_MAX;
  std::vector<Scanned> scans;
  bool anyRows = false;
  for (const ScanRequest& scan : request.requests()) {
    ScanResponse* answer = response.add_responses();
    const size_t before = page.size();
    const int status = call.StatusOf([&] {
      Require(scan.has_tablet() && scan.bufsz() > 0, "a tablet and a page size in every scan");
      const size_t room = allowed > before ? allowed - before : 0;
      scans.push_back(room > 0 ? ScanFeed(call, scan, room, page, *answer) : Scanned{});
    });
    if (status != 0) {
      page.Truncate(before);
      answer->Clear();
      scans.emplace_back();
    }
    answer->set_status(status);
    anyRows = anyRows || answer->rows_size() > 0;
  }

  // News of parked partitions goes only to the notification fetches, whose failure the consumer
  // answers by scanning all that it has parked: in another fetch it could be lost.
  std::vector<FeedName> revived = listener && request.isnotificationrpc()
                                      ? Revived(cluster, *call.machine, *listener)
                                      : std::vector<FeedName>{};
  // A partition that the fetch scans is active again whatever it had.
  std::erase_if(revived, [&](const FeedName& name) {
    return std::ranges::any_of(scans, [&](const Scanned& scanned) { return scanned.feed == name; });
  });
  if (request.canwait() && !isNew && !anyRows && revived.empty() && call.runs == 1) {
    std::set<FeedName> watched;
    for (const Scanned& scanned : scans) {
      if (scanned.feed) watched.insert(*scanned.feed);
    }
    auto fetch =
        std::make_shared<HeldFetch>(call.machine, request.listenerid(), std::move(watched));
    consumers.held.push_back(fetch);
    const uint64_t millis = consumers.holdMillis;
    call.wait = [fetch, millis](std::function<void()> wake) {
      HeldFetch::Await(fetch, millis, std::move(wake));
    };
    page.Truncate(0);
    return;
  }

  if (listener) {
    for (const FeedName& name : revived) {
      Describe(name, response.add_inactivetoactivefeeds());
      listener->parked.erase(name);
    }
    // Only a scan that finds nothing parks its partition: the consumer then has read all of it,
    // and the empty scan is what tells it that it has come to the end.
    for (size_t i = 0; i < scans.size(); ++i) {
      const Scanned& scanned = scans[i];
      if (!scanned.feed) continue;
      Stream* stream = cluster.streams.FindStream(scanned.feed->stream);
      if (!stream || !scanned.toTheEnd || response.responses(static_cast<int>(i)).rows_size() > 0) {
        listener->parked.erase(*scanned.feed);
        continue;
      }
      listener->parked[*scanned.feed] = ParkHere(*stream, *scanned.feed);
      Describe(*scanned.feed, response.add_activetoinactivefeeds());
    }
  }

  const FetchScript script = consumers.Strike(call.machine, page.size() > 0);
  // What tests script: statuses in place of the responses' own, and more or fewer of them.
  for (int i = 0; i < response.responses_size() && !script.statuses.empty(); ++i) {
    const int status = script.statuses[std::min<size_t>(i, script.statuses.size() - 1)];
    if (status != 0) response.mutable_responses(i)->set_status(status);
  }
  for (int i = 0; i < script.responseChange; ++i) response.add_responses()->set_status(0);
  for (int i = 0; i > script.responseChange && response.responses_size() > 0; --i) {
    const ScanResponse& dropped = response.responses(response.responses_size() - 1);
    size_t bytes = 0;
    for (const ScanRow& row : dropped.rows()) {
      bytes += row.keylength();
      for (const FamilyValueIndex& value : row.values()) bytes += value.length();
    }
    page.Truncate(page.size() - bytes);
    response.mutable_responses()->RemoveLast();
  }
  if (script.dataChange < 0) {
    page.Truncate(page.size() - std::min<size_t>(page.size(), -script.dataChange));
  } else if (script.dataChange > 0) {
    page.Write(std::string(script.dataChange, '\0'));
  }
  SendPage(call, page, response);
}

// ---- Measures ----

// The part of a partition's key range that lies in [start, end); an empty end is none.
bool Overlaps(std::string_view prefix, std::string_view start, std::string_view end) {
  const std::string first = MessageKey(prefix, 0);
  const std::string head = MessageKey(prefix, kSeqInfinity);
  return head >= start && (end.empty() || first < end);
}

void FeedStat(Call& call, const TopicFeedStatRequest& request, TopicFeedStatResponse& response) {
  Require(request.has_tabletfid(), "a tablet");
  const tables::Place place = call.cluster.tables.ReachTablet(call, request.tabletfid(), false);
  call.caller.Needs(Caller::kRead, call.cluster.tables.NodeOf(place.table));
  Stream* stream = call.cluster.streams.StreamOf(place.tablet);
  FailIf(!stream, EINVAL);
  const tables::Tablet& tablet = place.tablet;
  std::string_view start = std::max<std::string_view>(request.startkey(), tablet.start);
  std::string_view end = tablet.end;
  if (!request.endkey().empty() && (end.empty() || request.endkey() < end)) end = request.endkey();
  if (!request.startkey().empty()) tables::TableStore::CheckKey(tablet, request.startkey());

  for (const auto& [prefix, feed] : stream->feeds) {
    if (!Overlaps(prefix, start, end)) continue;
    TopicFeedStatInfo* info = response.add_feedinfos();
    info->set_seqprefix(prefix);
    info->set_feedid(feed.feed);
    uint64_t bytes = 0;
    int64_t minTime = 0;
    int64_t maxTime = 0;
    std::optional<int64_t> first;
    for (const auto& [seq, row] : feed.rows) {
      if (row.key < start || (!end.empty() && row.key >= end)) continue;
      if (!first) {
        first = seq;
        minTime = row.time;
        maxTime = row.time;
      }
      bytes += row.bytes;
      minTime = std::min(minTime, row.time);
      maxTime = std::max(maxTime, row.time);
    }
    // A range without messages begins where the partition's next one after it is.
    if (!first) {
      const auto next = std::ranges::find_if(
          feed.rows, [&](const auto& entry) { return !end.empty() && entry.second.key >= end; });
      first = next == feed.rows.end() ? feed.nextSeq : next->first;
    }
    info->set_physicalsize(bytes);
    info->set_logicalsize(bytes);
    info->set_minseq(*first);
    info->set_maxseq(feed.nextSeq - 1);
    info->mutable_timerange()->set_mints(minTime);
    info->mutable_timerange()->set_maxts(maxTime);
  }
  const bool goesOn =
      !tablet.end.empty() && (request.endkey().empty() || request.endkey() > tablet.end);
  if (goesOn && (request.has_startkey() || request.has_endkey())) response.set_nextkey(tablet.end);
}

}  // namespace

void AddFetchProcedures(Service& service) {
  service.Add(MessageFetchProc, Fetch);
  service.Add(TopicFeedStatProc, FeedStat);
}

}  // namespace vesk::fs::standin::streams
