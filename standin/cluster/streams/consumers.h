// What the stream server keeps of the consumers that fetch from it and of their groups.
//
// Everything here is guarded by the cluster's mutex, except what a held fetch shares with the
// thread that ends its wait, which has a lock of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "client/fid.h"

namespace vesk::fs::standin {
struct Machine;
}

namespace vesk::fs::standin::streams {

// A partition of one incarnation of a topic, by its stream's table and its key prefix.
struct FeedName {
  Fid stream;
  std::string prefix;

  bool operator==(const FeedName& other) const {
    return stream == other.stream && prefix == other.prefix;
  }
  bool operator<(const FeedName& other) const {
    return std::tie(stream.cid, stream.cinum, stream.uniq, prefix) <
           std::tie(other.stream.cid, other.stream.cinum, other.stream.uniq, other.prefix);
  }
};

// A fetch at `machine` that waits for a message in one of `watched` or in a partition that its
// listener has parked there, for its time to run out, or for its server to stop.
class HeldFetch {
 public:
  HeldFetch(const Machine* machine, std::string listener, std::set<FeedName> watched)
      : machine(machine), listener(std::move(listener)), watched(std::move(watched)) {}

  // Ends the wait early. Any thread.
  void Wake();
  // Whether the wait has ended. Any thread.
  bool Ended();
  // Waits on a thread of its own for the wake or the time, then calls `resume` there.
  static void Await(std::shared_ptr<HeldFetch> fetch, uint64_t millis,
                    std::function<void()> resume);

  const Machine* const machine;
  const std::string listener;        // Its listener id; empty for none.
  const std::set<FeedName> watched;  // The partitions that it scans.

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
};

// Where a partition was when a server reported it idle.
struct ParkedFeed {
  int64_t nextSeq = 0;  // The sequence that its next message gets.
  Fid tablet;           // The tablet that is to hold that message.
  uint32_t cid = 0;     // That tablet's container, whose servers watch for the message.
};

// A consumer as its fetches have made it known.
struct FetchListener {
  std::map<FeedName, ParkedFeed> parked;  // The partitions reported idle to it.
};

// What tests script for the next fetches.
struct FetchScript {
  const Machine* machine = nullptr;  // Null for any server.
  int count = 1;                     // Fetches still to strike.
  std::vector<int> statuses;         // Of the responses in turn, the last for all that follow.
  int responseChange = 0;            // Responses added (empty) or left out at the end.
  int dataChange = 0;  // Bytes added to or cut from the data, which its answers no longer match.
};

// A call of a kind that tests script to fail: the next `count` of them at `machine` (at any server
// when null) answer `status` and change nothing.
struct CallScript {
  const Machine* machine = nullptr;
  int count = 1;
  int status = 0;
};

// The status of the script that strikes a call at `machine`, taken from the first that selects it;
// 0 when none does.
int StrikeCall(std::vector<CallScript>& scripts, const Machine* machine);

// One topic's partitions as a group has spread them.
struct GroupTopic {
  int32_t uniq = 0;
  int64_t assignSeq = 0;                              // Rises with every change of the spread.
  bool missing = false;                               // The last look found no such topic.
  bool created = false;                               // Found after a look that found none.
  std::map<std::string, std::vector<int32_t>> feeds;  // By member: the spread aimed at.
  std::set<std::string> unacknowledged;               // Members whose spread has changed.
  // By partition, the member last told of it, until it takes up a share without it or leaves:
  // nobody else is told of the partition meanwhile.
  std::map<int32_t, std::string> holders;
};

// The share of a topic last told to a member.
struct ToldShare {
  int64_t assignSeq = 0;
  std::vector<int32_t> feeds;
};

struct GroupMember {
  std::set<std::string> topics;
  uint64_t lastHeard = 0;                       // Monotonic milliseconds.
  std::map<std::string, int64_t> acknowledged;  // By topic, the last sequence taken up.
  std::map<std::string, ToldShare> told;        // By topic.
};

struct Group {
  std::map<std::string, GroupMember> members;  // By listener id.
  std::map<std::string, GroupTopic> topics;    // By name.
};

struct Consumers {
  static constexpr uint64_t kDefaultHoldMillis = 1000;
  static constexpr uint64_t kDefaultSilenceMillis = 10000;

  // The fetch script that strikes a fetch at `machine`, taken from the first that selects it;
  // none when none does. Scripts of the data strike only fetches that have data.
  FetchScript Strike(const Machine* machine, bool hasData);
  // Ends the waits of the fetches held at a server that stops, which then answers them with a
  // closed connection at once.
  void Stopped(const Machine& machine);

  uint64_t holdMillis = kDefaultHoldMillis;
  uint64_t silenceMillis = kDefaultSilenceMillis;
  std::map<std::string, FetchListener> listeners;  // By listener id.
  std::vector<std::shared_ptr<HeldFetch>> held;
  std::vector<FetchScript> fetchScripts;  // Oldest first.
  // Notification fetches, consumers' own scans of their partitions, and unsubscriptions that fail.
  std::vector<CallScript> notificationScripts;
  std::vector<CallScript> scanScripts;
  std::vector<CallScript> unsubscriptionScripts;
  // By stream table and group id.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, std::string>, Group> groups;
  // Streams whose coordinator answers ERANGE, as while their first tablet moves.
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> moving;
  int putHook = 0;  // Set once the fetches listen for puts.
};

}  // namespace vesk::fs::standin::streams
