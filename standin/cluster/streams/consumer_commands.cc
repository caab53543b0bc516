// The commands that steer how the stream server treats its consumers, and show their groups.

#include "standin/cluster/commands.h"
#include "standin/cluster/streams/consumers.h"
#include "standin/cluster/streams/stream_procedures.h"

namespace vesk::fs::standin::streams {
namespace {

// Null stands for all machines, so the word "all" cannot address a machine of that name.
const Machine* ServerOf(Cluster& cluster, const std::string& name) {
  return name == "all" ? nullptr : &cluster.MachineNamed(name);
}

Table ScriptFetchStatuses(Cluster& cluster, Words& words) {
  FetchScript script;
  script.machine = ServerOf(cluster, words.Text());
  script.count = words.Number<int>();
  script.statuses = words.Numbers<int>();
  // Checked before the script is queued, so that a refused command leaves the earlier scripts as
  // they were.
  if (script.count < 1 || script.statuses.empty()) {
    throw std::invalid_argument("a count and at least one status");
  }
  cluster.consumers.fetchScripts.push_back(std::move(script));
  return {};
}

// SERVER|all COUNT STATUS, or for unsubscriptions, which go to the coordinator, COUNT STATUS.
Table ScriptCalls(Cluster& cluster, Words& words, std::vector<CallScript>& scripts, bool atServer) {
  CallScript script;
  // Without a server word the machine keeps its default, and the first word read is the count.
  if (atServer) script.machine = ServerOf(cluster, words.Text());
  script.count = words.Number<int>();
  script.status = words.Number<int>();
  // Leftover words are refused too: "2 5" is a count and a status, while "2 5 7" throws. A status
  // of 0 is not accepted here, unlike in ScriptFetchStatuses.
  if (script.count < 1 || script.status <= 0 || !words.empty()) {
    throw std::invalid_argument("a count and a status");
  }
  scripts.push_back(script);
  return {};
}

Table ScriptNotifications(Cluster& cluster, Words& words) {
  return ScriptCalls(cluster, words, cluster.consumers.notificationScripts, true);
}

Table ScriptConsumerScans(Cluster& cluster, Words& words) {
  return ScriptCalls(cluster, words, cluster.consumers.scanScripts, true);
}

Table ScriptUnsubscriptions(Cluster& cluster, Words& words) {
  return ScriptCalls(cluster, words, cluster.consumers.unsubscriptionScripts, false);
}

Table ScriptFetchResponses(Cluster& cluster, Words& words) {
  FetchScript script;
  script.machine = ServerOf(cluster, words.Text());
  script.count = words.Number<int>();
  script.responseChange = words.Number<int>();
  if (script.count < 1) throw std::invalid_argument("a count");
  // Goes into the same list as the scripts of statuses and of data changes, in the order of the
  // commands.
  cluster.consumers.fetchScripts.push_back(std::move(script));
  return {};
}

Table ScriptFetchData(Cluster& cluster, Words& words) {
  FetchScript script;
  script.machine = ServerOf(cluster, words.Text());
  script.count = words.Number<int>();
  script.dataChange = words.Number<int>();
  // A change of 0 is refused here, while ScriptFetchResponses takes it as a value. Negative
  // changes pass.
  if (script.count < 1 || script.dataChange == 0)
    throw std::invalid_argument("a count and a change");
  cluster.consumers.fetchScripts.push_back(std::move(script));
  return {};
}

Table SetHoldTime(Cluster& cluster, Words& words) {
  // One value for the whole cluster; a later command replaces it.
  cluster.consumers.holdMillis = words.Number<uint64_t>();
  return {};
}

Table SetSilence(Cluster& cluster, Words& words) {
  cluster.consumers.silenceMillis = words.Number<uint64_t>();
  return {};
}

Stream& StreamNamed(Cluster& cluster, const std::string& path) {
  Stream* stream = cluster.streams.FindStream(path);
  // A wrong path is treated as a mistake in the command, so it throws std::invalid_argument and
  // not an errno failure.
  if (!stream) throw std::invalid_argument("no stream at " + path);
  return *stream;
}

Table SetMoving(Cluster& cluster, Words& words) {
  const Fid fid = StreamNamed(cluster, words.Text()).table->fid;
  // The stream is identified by the fid of its table, not by its path. Setting the same mark twice
  // or clearing an absent one changes nothing, and a mark stays until it is cleared with 0.
  const auto key = std::tuple(fid.cid, fid.cinum, fid.uniq);
  if (words.Number<int>() != 0) {
    cluster.consumers.moving.insert(key);
  } else {
    cluster.consumers.moving.erase(key);
  }
  return {};
}

Table CountHeld(Cluster& cluster, Words&) {
  size_t count = 0;
  // Fetches that have ended can still be in the list, so its size would count too many.
  for (const auto& fetch : cluster.consumers.held) count += fetch->Ended() ? 0 : 1;
  return {RowOf(count)};
}

// Gives one row for each member and topic. A member m1 of topic t with assign sequence 3,
// acknowledged 2 and feeds 0 and 4 shows as m1, t, 3, 2, 0, 4. A group that does not exist gives
// an empty table, but a stream that does not exist throws.
Table DescribeGroup(Cluster& cluster, Words& words) {
  const Fid fid = StreamNamed(cluster, words.Text()).table->fid;
  const auto found =
      cluster.consumers.groups.find(std::tuple(fid.cid, fid.cinum, fid.uniq, words.Text()));
  Table out;
  if (found == cluster.consumers.groups.end()) return out;
  const Group& group = found->second;
  for (const auto& [id, member] : group.members) {
    for (const std::string& name : member.topics) {
      const auto topic = group.topics.find(name);
      // A member may name a topic for which the group has no entry; there is no sequence to show,
      // so it is skipped.
      if (topic == group.topics.end()) continue;
      const auto acked = member.acknowledged.find(name);
      // Shows 0 when the member has acknowledged nothing for this topic.
      Row row = {id, name, std::to_string(topic->second.assignSeq),
                 std::to_string(acked == member.acknowledged.end() ? 0 : acked->second)};
      const auto feeds = topic->second.feeds.find(id);
      // A member without feeds keeps its row, which then ends after the four fixed cells.
      if (feeds != topic->second.feeds.end()) {
        for (const int32_t feed : feeds->second) row.push_back(std::to_string(feed));
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

// The handlers read their words in the order given by the usage text, so the two must change
// together. ConsumerCommands returns a span over this array, which therefore needs static
// lifetime.
constexpr Command kCommands[] = {
    {"fetch-status", "SERVER|all COUNT STATUS...", ScriptFetchStatuses},
    {"fetch-responses", "SERVER|all COUNT CHANGE", ScriptFetchResponses},
    {"fetch-data-length", "SERVER|all COUNT CHANGE", ScriptFetchData},
    {"notification-status", "SERVER|all COUNT STATUS", ScriptNotifications},
    {"consumer-scan-status", "SERVER|all COUNT STATUS", ScriptConsumerScans},
    {"unsubscription-status", "COUNT STATUS", ScriptUnsubscriptions},
    {"fetch-hold", "MILLISECONDS", SetHoldTime},
    {"held-fetches", "-> COUNT", CountHeld},
    {"listener-silence", "MILLISECONDS", SetSilence},
    {"coordinator-moving", "STREAM 0|1", SetMoving},
    {"group", "STREAM GROUP -> MEMBER TOPIC ASSIGN-SEQ ACKED-SEQ FEED...", DescribeGroup},
};

}  // namespace

std::span<const Command> ConsumerCommands() { return kCommands; }

}  // namespace vesk::fs::standin::streams
