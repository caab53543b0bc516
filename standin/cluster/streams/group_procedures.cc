// The coordinator of a stream's consumer groups: who belongs to a group, and which partitions of
// each topic each member reads. It runs on the master of the container of the stream's first
// tablet, wherever that is at the time; its state belongs to the stream, not to a server.

#include <algorithm>

#include "base/clock.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/streams/consumers.h"
#include "standin/cluster/streams/stream_procedures.h"
#include "standin/cluster/streams/stream_store.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::standin::streams {
namespace {

auto FidKey(const Fid& fid) { return std::tuple(fid.cid, fid.cinum, fid.uniq); }

// The stream whose coordinator a tablet's fid addresses: ESTALE for a tablet that has gone, ENODEV
// at a server that is not its container's master, ERANGE for a tablet other than the first or
// while that moves, EINVAL for a table that is no stream.
Stream& ReachCoordinator(Call& call, const FidMsg& tabletFid) {
  const tables::Place place = call.cluster.tables.ReachTablet(call, tabletFid, /*forUpdate=*/true);
  FailIf(!place.tablet.start.empty(), ERANGE);
  FailIf(call.cluster.consumers.moving.contains(FidKey(place.table.fid)), ERANGE);
  Stream* stream = call.cluster.streams.StreamOf(place.tablet);
  FailIf(!stream, EINVAL);
  return *stream;
}

// The same for a stream named in a heartbeat, by its table's fid or by its first tablet's.
Stream& ReachCoordinatorOf(Call& call, const FidMsg& streamFid) {
  tables::Table* table = call.cluster.tables.FindTable(tables::FidOf(streamFid));
  if (!table) return ReachCoordinator(call, streamFid);
  FidMsg first;
  SetFid(tables::TableStore::TabletOf(*table, "").fid, &first);
  return ReachCoordinator(call, first);
}

// Tells the members aimed at `freed` partitions, which nobody holds now, that their shares have
// grown. `bumped` says that the spread's sequence has risen already.
void HandOn(GroupTopic& topic, const std::vector<int32_t>& freed, bool bumped) {
  bool told = false;
  for (const int32_t id : freed) {
    for (const auto& [member, feeds] : topic.feeds) {
      if (!std::ranges::binary_search(feeds, id)) continue;
      topic.unacknowledged.insert(member);
      told = true;
    }
  }
  if (told && !bumped) ++topic.assignSeq;
}

// Spreads a topic's partitions over the members that follow it, in the order of their ids, each
// taking a run of neighbouring partitions. A change of the spread raises its sequence and is
// owed to every member whose share changed, until that member acknowledges it. A partition held
// by a member that follows the topic stays with it until it lets go (Acknowledge); one held by a
// member that left is free at once, and so are all of an incarnation that has gone.
void Spread(Stream& stream, Group& group, const std::string& name) {
  GroupTopic& topic = group.topics[name];
  const std::optional<TopicMeta> meta = StreamStore::FindTopic(stream, name);
  std::vector<std::string> followers;
  for (const auto& [id, member] : group.members) {
    if (member.topics.contains(name)) followers.push_back(id);
  }
  std::map<std::string, std::vector<int32_t>> feeds;
  const bool missing = !meta || meta->isDeleted;
  if (!missing) {
    std::vector<int32_t> ids(meta->feedIds.begin(), meta->feedIds.end());
    std::ranges::sort(ids);
    const size_t share = followers.empty() ? 0 : ids.size() / followers.size();
    const size_t extra = followers.empty() ? 0 : ids.size() % followers.size();
    auto next = ids.begin();
    for (size_t i = 0; i < followers.size(); ++i) {
      const size_t count = share + (i < extra ? 1 : 0);
      feeds[followers[i]].assign(next, next + static_cast<ptrdiff_t>(count));
      next += static_cast<ptrdiff_t>(count);
    }
  }
  const int32_t uniq = missing ? 0 : meta->uniq;
  if (missing || uniq != topic.uniq) topic.holders.clear();
  const bool changed = topic.assignSeq == 0 || feeds != topic.feeds || uniq != topic.uniq ||
                       missing != topic.missing;
  if (changed) {
    if (topic.missing && !missing && topic.assignSeq > 0) topic.created = true;
    for (const std::string& id : followers) {
      const auto before = topic.feeds.find(id);
      const bool same = before != topic.feeds.end() && before->second == feeds[id];
      if (!same || uniq != topic.uniq || missing != topic.missing) {
        topic.unacknowledged.insert(id);
      }
    }
    std::erase_if(topic.unacknowledged, [&](const std::string& id) {
      return !std::ranges::binary_search(followers, id);
    });
    topic.feeds = std::move(feeds);
    topic.uniq = uniq;
    topic.missing = missing;
    ++topic.assignSeq;
  }
  std::vector<int32_t> freed;
  std::erase_if(topic.holders, [&](const auto& held) {
    if (std::ranges::binary_search(followers, held.second)) return false;
    freed.push_back(held.first);
    return true;
  });
  HandOn(topic, freed, changed);
}

// A member's share of a topic: the partitions aimed at it that no other member holds. A topic
// that is missing or deleted carries ENOENT instead, which is told once, as a member takes up no
// sequence of a topic that it lacks and so acknowledges none.
void DescribeShare(Group& group, const std::string& name, const std::string& member,
                   TopicSubscription* out) {
  GroupTopic& topic = group.topics.at(name);
  ToldShare& told = group.members.at(member).told[name];
  told = {.assignSeq = topic.assignSeq};
  out->set_topic(name);
  out->set_assignseqnum(topic.assignSeq);
  if (topic.missing) {
    out->set_error(ENOENT);
    topic.unacknowledged.erase(member);
    return;
  }
  out->set_topicuniq(topic.uniq);
  out->set_newtopic(topic.created);
  const auto feeds = topic.feeds.find(member);
  if (feeds == topic.feeds.end()) return;
  for (const int32_t id : feeds->second) {
    const auto holder = topic.holders.try_emplace(id, member).first;
    if (holder->second != member) continue;
    told.feeds.push_back(id);
    out->add_feedids(id);
  }
}

// Members that have not been heard of for longer than the cluster allows leave the group, and
// their partitions go to those that stay.
void DropSilent(Call& call, Stream& stream, Group& group, uint64_t now) {
  std::set<std::string> orphaned;
  std::erase_if(group.members, [&](const auto& entry) {
    if (now - entry.second.lastHeard <= call.cluster.consumers.silenceMillis) return false;
    orphaned.insert(entry.second.topics.begin(), entry.second.topics.end());
    return true;
  });
  for (const std::string& name : orphaned) Spread(stream, group, name);
}

Group& GroupOf(Call& call, const Stream& stream, const std::string& id) {
  return call.cluster.consumers.groups[std::tuple_cat(FidKey(stream.table->fid), std::tuple(id))];
}

// The member that a request comes from, heard of now; ENOENT when its group does not know it.
GroupMember& KnownMember(Call& call, Stream& stream, const std::string& group,
                         const std::string& member, uint64_t now) {
  Consumers& consumers = call.cluster.consumers;
  const auto found =
      consumers.groups.find(std::tuple_cat(FidKey(stream.table->fid), std::tuple(group)));
  FailIf(found == consumers.groups.end(), ENOENT);
  const auto known = found->second.members.find(member);
  if (known != found->second.members.end()) known->second.lastHeard = now;
  DropSilent(call, stream, found->second, now);
  FailIf(known == found->second.members.end(), ENOENT);
  return known->second;
}

void Subscribe(Call& call, const SubscriptionRequest& request, SubscriptionResponse& response) {
  Require(request.has_tabletfid(), "the first tablet of the stream");
  Require(!request.listenerid().empty() && !request.listenergrpid().empty(),
          "a listener and its group");
  Stream& stream = ReachCoordinator(call, request.tabletfid());
  if (!request.unsubscriptiontopics().empty()) {
    const int status = StrikeCall(call.cluster.consumers.unsubscriptionScripts, call.machine);
    FailIf(status != 0, status);
  }
  SetFid(stream.table->fid, response.mutable_fid());
  Group& group = GroupOf(call, stream, request.listenergrpid());
  const uint64_t now = MonotonicMillis();
  GroupMember& member = group.members[request.listenerid()];
  member.lastHeard = now;
  DropSilent(call, stream, group, now);

  for (const std::string& name : request.unsubscriptiontopics()) {
    member.topics.erase(name);
    Spread(stream, group, name);
    TopicSubscription* dropped = response.add_subscriptions();
    dropped->set_topic(name);
    dropped->set_assignseqnum(group.topics[name].assignSeq);
    dropped->set_topicuniq(group.topics[name].uniq);
  }
  std::set<std::string> answered;
  for (const std::string& name : request.subscriptiontopics()) {
    member.topics.insert(name);
    Spread(stream, group, name);
    if (answered.insert(name).second) {
      DescribeShare(group, name, request.listenerid(), response.add_subscriptions());
    }
  }
  if (request.fulldiscovery()) {
    for (const std::string& name : member.topics) {
      Spread(stream, group, name);
      if (answered.insert(name).second) {
        DescribeShare(group, name, request.listenerid(), response.add_subscriptions());
      }
    }
  }
}

void Heartbeat(Call& call, const HeartbeatRequest& request, HeartbeatResponse& response) {
  Require(!request.listenerid().empty() && !request.listenergrpid().empty(),
          "a listener and its group");
  const uint64_t now = MonotonicMillis();
  int unknown = 0;
  for (const FidMsg& fid : request.streamfids()) {
    SubscriptionResponse answer;
    SetFid(tables::FidOf(fid), answer.mutable_fid());
    const int status = call.StatusOf([&] {
      Stream& stream = ReachCoordinatorOf(call, fid);
      GroupMember& member =
          KnownMember(call, stream, request.listenergrpid(), request.listenerid(), now);
      Group& group = GroupOf(call, stream, request.listenergrpid());
      for (const std::string& name : member.topics) {
        Spread(stream, group, name);
        if (group.topics[name].unacknowledged.contains(request.listenerid())) {
          DescribeShare(group, name, request.listenerid(), answer.add_subscriptions());
        }
      }
    });
    if (status == ENOENT) ++unknown;
    if (status != 0) answer.clear_subscriptions();
    answer.set_status(status);
    if (status != 0 || answer.subscriptions_size() > 0) {
      *response.add_perstreamsubscrresp() = std::move(answer);
    }
  }
  FailIf(unknown > 0 && unknown == request.streamfids_size(), ENOENT);
}

void Acknowledge(Call& call, const SubscriptionUpdateAck& request, SubscriptionUpdateAckResponse&) {
  Require(request.has_tabletfid(), "the first tablet of the stream");
  Stream& stream = ReachCoordinator(call, request.tabletfid());
  const uint64_t now = MonotonicMillis();
  GroupMember& member =
      KnownMember(call, stream, request.listenergrpid(), request.listenerid(), now);
  Group& group = GroupOf(call, stream, request.listenergrpid());
  for (const TopicSubscription& ack : request.topicacks()) {
    int64_t& acknowledged = member.acknowledged[ack.topic()];
    acknowledged = std::max(acknowledged, ack.assignseqnum());
    const auto found = group.topics.find(ack.topic());
    if (found == group.topics.end()) continue;
    GroupTopic& topic = found->second;
    if (acknowledged >= topic.assignSeq) topic.unacknowledged.erase(request.listenerid());
    // Having taken up the share it was last told, the member has let go of what that lacks, and
    // committed where it stopped: the partitions go to the members they are aimed at.
    const auto told = member.told.find(ack.topic());
    if (told == member.told.end() || ack.assignseqnum() < told->second.assignSeq) continue;
    std::vector<int32_t> freed;
    std::erase_if(topic.holders, [&](const auto& held) {
      if (held.second != request.listenerid() ||
          std::ranges::find(told->second.feeds, held.first) != told->second.feeds.end()) {
        return false;
      }
      freed.push_back(held.first);
      return true;
    });
    HandOn(topic, freed, /*bumped=*/false);
  }
}

}  // namespace

void AddGroupProcedures(Service& service) {
  service.Add(ListenerHeartbeatProc, Heartbeat);
  service.Add(ListenerSubscriptionProc, Subscribe);
  service.Add(ListenerSubscrUpdateAckProc, Acknowledge);
}

}  // namespace vesk::fs::standin::streams
