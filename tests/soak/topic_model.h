// What a topic has to hold, and what its consumers may hand out of it. Thread-safe: the producer's
// callbacks come on the library's threads and the rebalance callbacks on the consumers'.
//
// A record's value is its id and filler that follows from the id, so that any message can be told
// from every other and checked byte for byte. An acknowledged record has its partition and offset,
// which a topic's incarnation gives once: when the topic is dropped and made again, offsets start
// over. A record whose send or callback overlaps a drop may have gone to either incarnation, and
// the model holds nothing of it but its bytes. Records sent after a drop may fail until the first
// of them is written: till then the producer knows only the old incarnation.
//
// Each partition holds the records of the one producing thread in the order that it sent them,
// each once: a record is stored twice only when the reply to its put may have been lost, and the
// library sent it again, which is counted.
//
// A reader is one consumer, or all members of a group together. Within one holding of a partition
// (from its start, or from a revoke, to the next revoke) a consumer's offsets only grow, and none
// of the acknowledged ones in between is left out. A holding that starts anew may go back, and
// whatever it skips another holding has to have handed out already. A topic made again is held
// anew. The rebalance callbacks run on a thread of the library's while polls go on, and a poll may
// hand out messages of a partition while its revoke runs: messages of the old holding may still
// come after the revoke, until a poll that begins after the partition's next assignment, and until
// then each message may be the first of the next holding. Starts before what the group
// committed at the start of the round are counted: a member that has not yet heard of a rebalance
// may still commit, and move the cursor back.
//
// A consumer whose reset policy is "latest" starts a partition that its reader has no cursor of at
// the partition's end, which it measures before its assignment is called back, and so may pass over
// what was sent before that callback and stored below where the reader first read. Only a partition
// that the topic had at the consumer's first look at it starts so: one that appeared later (the
// topic grew, or was made again) is read from its beginning. In a group, the first member to start
// a partition records its start, and the next owner starts there, whatever its policy: once the
// reader has read a message of a partition, no later start is excused.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "soak/journal.h"

namespace vesk::fs::soak {

// A topic is made with kPartitions, and grows up to kMostPartitions.
inline constexpr int kPartitions = 3;
inline constexpr int kMostPartitions = 5;

// Who read a message: a group, or one consumer on its own.
using ReaderId = int;

class TopicModel {
 public:
  // A record about to be sent: `partition` is -1 when the producer chooses.
  struct Send {
    uint64_t id;
    std::string key;  // Empty for none.
    std::string value;
  };

  Send NewRecord(int partition, bool keyed, size_t fillerSize);
  // What may have happened to a record on its way.
  struct Excuses {
    bool mayRepeat;  // A reply to its put may have been lost.
  };
  // Its callback. Fails the run for a second callback or an acknowledgement that breaks the topic,
  // or the order in which the records were sent. Returns whether an error is excused: a drop
  // overlapped the send.
  bool Acknowledge(const Journal& journal, uint64_t id, int err, int partition, int64_t offset,
                   Excuses excuses);

  // A drop of the topic has begun, or it and the topic's making again have ended.
  void BeginDrop();
  void EndDrop();
  bool dropping() const;
  // The topic is about to gain a partition: its producer has been destroyed, and a new one follows.
  void Grow();
  // Of the present incarnation.
  int partitions() const;

  // ---- Consumers ----

  // The consumer, reading for `reader`, is about to subscribe to the topic.
  void Subscribe(int consumer, ReaderId reader, bool latest);

  // A message that `consumer`, reading for `reader`, has handed out of `partition`.
  void Read(Journal& journal, ReaderId reader, int consumer, int partition, int64_t offset,
            std::string_view key, std::string_view value);
  // The consumer's holding of the partition ends, and the next one starts anew.
  void Revoke(int consumer, int partition);
  // The partition is handed to the consumer again, after a revoke or for the first time.
  void Assign(int consumer, int partition);
  // The consumer begins a poll: what it hands out comes after the assignments made so far.
  void PollBegins(int consumer);
  // The consumer starts with nothing read, as a new one does.
  void Forget(int consumer);
  // The offset after the last message the consumer has handed out of the partition in its holding,
  // if any and of the present incarnation: what the consumer commits.
  std::optional<int64_t> Position(int consumer, int partition) const;
  // A commit of the reader that is known to have been stored, at the start of a round.
  void Committed(ReaderId reader, int partition, int64_t offset);

  // Acknowledged records of the present incarnation that the reader has not handed out yet: the
  // first few, as "partition:offset".
  std::vector<std::string> Unread(ReaderId reader, size_t most) const;

  // What the reader has read of what, for the report of a failure.
  std::string Describe(ReaderId reader) const;

  // Everything, for a new incarnation with new readers.
  void Reset();

  uint64_t acknowledged() const;
  uint64_t read() const;
  uint64_t excused() const;
  // Records told ETIMEDOUT: a copy may or may not be stored.
  uint64_t outcomesUnknown() const;
  // Holdings that started before what the group had committed at the start of the round.
  uint64_t replays() const;
  // Messages that a reader read again, in a holding that started anew.
  uint64_t readAgain() const;
  // Second copies of records whose put's reply may have been lost.
  uint64_t copies() const;
  // Messages handed out after a revoke of their partition, before a poll that began after its next
  // assignment: of the old holding or the next one.
  uint64_t handedOver() const;
  // Records that a reader never had to read: they came before a "latest" start.
  uint64_t passedOver() const;
  // Records told that they failed (none of them stored, or the run fails).
  uint64_t failed() const;

 private:
  struct Record {
    int wanted;
    bool keyed;
    size_t size;
    uint64_t dropsAtSend;
    int callbacks = 0;
    bool mayRepeat = false;
    int failedWith = 0;                             // Told that it was not stored, with this error.
    std::set<std::pair<int, int64_t>> copies = {};  // Where readers have found it.
  };
  struct Holding {
    int64_t last = -1;
    // Revoked, and no message has come since from a poll that began after the partition was
    // assigned again.
    bool moved = false;
    std::optional<uint64_t> incarnation = {};  // Of the last message, when known.
    uint64_t assignments = 0;
    uint64_t assignmentsAtRevoke = 0;
    uint64_t assignmentsAtPoll = 0;  // When the consumer's present poll began.
  };
  // An incarnation and a partition.
  using Place = std::pair<uint64_t, int>;
  struct Member {
    ReaderId reader;
    bool latest;
    // The births of places so far when its first assignment was called back: those born later
    // appeared while it was subscribed.
    std::optional<uint64_t> lookedAt = {};
  };
  // What a "latest" start of a reader in a place may have passed over: records below `belowId`
  // stored below `first`, the lowest offset that the reader started at.
  struct Start {
    uint64_t belowId = 0;
    bool read = false;  // No later start is excused.
    std::optional<int64_t> first = {};
  };

  uint64_t incarnation() const { return drops_ / 2; }
  // Where the record went, if its acknowledgement is certain of it.
  std::optional<std::pair<Place, int64_t>> PlaceOf(uint64_t id) const;
  // A second place of a record that has been called back: fails the run, or counts the copy and
  // returns the record's places.
  std::string JudgeCopy(const Journal& journal, uint64_t id, const Record& record);
  uint64_t BornAt(const Place& place) const;
  bool PassedOver(ReaderId reader, const Place& place, int64_t offset, uint64_t id) const;
  static std::string KeyOf(uint64_t id);
  static char FillerByte(uint64_t id, size_t index);

  mutable std::mutex mutex_;
  uint64_t nextId_ = 1;
  uint64_t drops_ = 0;  // Odd while one is under way.
  uint64_t firstIdAfterDrop_ = 0;
  // The first record sent after the last drop that the producer has written.
  uint64_t freshFrom_ = UINT64_MAX;
  std::unordered_map<uint64_t, Record> records_;
  // Acknowledged offsets, each with its record.
  std::map<Place, std::map<int64_t, uint64_t>> acked_;
  std::map<uint64_t, std::pair<Place, int64_t>> placeOf_;
  std::map<std::pair<ReaderId, Place>, std::set<int64_t>> seen_;
  // Reads of records not yet acknowledged: by whom, and the partition and offset.
  std::map<uint64_t, std::vector<std::pair<ReaderId, std::pair<int, int64_t>>>> sightings_;
  std::map<std::pair<ReaderId, Place>, int64_t> floors_;
  std::map<std::pair<uint64_t, uint64_t>, int> keyPartitions_;  // By incarnation and key.
  std::map<std::pair<int, int>, Holding> holdings_;             // By consumer and partition.
  int partitions_ = kPartitions;
  uint64_t births_ = 0;               // Incarnations begun and partitions added.
  std::map<Place, uint64_t> bornAt_;  // Of the places born since the first incarnation.
  std::unordered_map<int, Member> members_;
  std::map<std::pair<ReaderId, Place>, Start> starts_;
  std::set<std::tuple<ReaderId, Place, int64_t>> passed_;  // Counted in passedOver_.
  uint64_t acknowledged_ = 0;
  uint64_t read_ = 0;
  uint64_t excused_ = 0;
  uint64_t outcomesUnknown_ = 0;
  uint64_t replays_ = 0;
  uint64_t readAgain_ = 0;
  uint64_t copies_ = 0;
  uint64_t handedOver_ = 0;
  uint64_t passedOver_ = 0;
  uint64_t failed_ = 0;
};

}  // namespace vesk::fs::soak
