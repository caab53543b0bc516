// Who holds each partition of a group, as its members' rebalance callbacks tell it, and what that
// costs: messages handed out by two live owners at once, and the longest time a partition had no
// owner. Thread-safe: the callbacks come on the library's threads.
//
// A member holds a partition from its assignment to its revoke, or until it is destroyed or its
// process ends. A member of another process (a member kept in a child, which is killed or exits)
// is told of by its start and its end alone: while one lives, a partition that no member of this
// process holds may be its, and counts as held.
//
// The bounds are those of the liveness table in docs/architecture.md: a partition moves only once
// its holder has let go of it, so two live owners never read it at once, and it goes without an
// owner at most as long as the group waits for a silent member (a member killed, or one whose
// unsubscriptions were refused until its destroy's bound), or a revoke callback runs, and a
// heartbeat or two more. The soak strikes both in one round, and a partition that a slow revoke
// lets go may be aimed at a member that is killed next, so it waits for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "soak/journal.h"

namespace vesk::fs::soak {

class GroupWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The stand-in's `listener-silence`, after which the group drops a member it has not heard of.
  static constexpr auto kSilence = std::chrono::seconds(10);
  // The longest revoke callback that the soak's members run.
  static constexpr auto kLongestRevoke = std::chrono::seconds(15);
  // A heartbeat of the member that lets go, and one of the member that takes over.
  static constexpr auto kHeartbeats = std::chrono::seconds(2);
  // For a busy machine: four runs side by side, each with its servers failing.
  static constexpr auto kSlack = std::chrono::seconds(5);
  static constexpr auto kLongestWithoutOwner = kSilence + kLongestRevoke + kHeartbeats + kSlack;

  explicit GroupWatch(Journal& journal) : journal_(journal) {}

  // The topic has these partitions now, each without an owner until it is assigned.
  void Partitions(int count);
  void Assign(int consumer, int partition);
  void Revoke(int consumer, int partition);
  // The consumer has been destroyed: what it held has no owner from now on.
  void Leave(int consumer);
  // A member of another process starts, or has ended (killed, or exited after its destroy).
  void ChildStarts();
  void ChildEnds();
  // Whether the consumer holds a partition.
  bool Holds(int consumer) const;
  // A message that the consumer handed out of the partition: counted when another live member
  // holds the partition too and has handed out one of its messages since both held it. A member
  // that the group dropped lets go without a revoke, and what its successor reads counts only if
  // it reads on.
  void Read(int consumer, int partition);
  // Fails the run past the bounds.
  void Check() const;
  // Everything, for a new incarnation of the topic and new members; `partitions` without owners.
  void Reset(int partitions);

  uint64_t readByTwo() const;
  // In milliseconds, over the partitions that have had an owner again.
  int64_t longestWithoutOwner() const;

 private:
  struct Holder {
    Clock::time_point since;                    // Its assignment.
    std::optional<Clock::time_point> lastRead;  // Its last message of the partition handed out.
  };
  struct Partition {
    std::map<int, Holder> holders;
    // Since when no member holds it, while no member of another process may, and why.
    std::optional<Clock::time_point> ownerless = Clock::now();
    std::string ownerlessAfter = "its making";
  };
  void Ownerless(Partition& held, std::string after);
  // `by` took it, or a member of another process may have.
  void Owned(int partition, Partition& held, const std::string& by);

  Journal& journal_;
  mutable std::mutex mutex_;
  std::map<int, Partition> partitions_;
  int children_ = 0;
  uint64_t readByTwo_ = 0;
  std::string firstReadByTwo_;  // Who, and since when.
  Clock::duration longestWithoutOwner_{};
  std::string longestWithoutOwnerWhat_;  // Which partition, after what, and who took it.
};

}  // namespace vesk::fs::soak
