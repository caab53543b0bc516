// The faults of a run, and the library's clock during them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "soak/dice.h"
#include "soak/journal.h"

namespace vesk::fs::soak {

// Each round of a run has its weather. In all of them servers stop, containers move, replies are
// late or lost, and the check words of reads are damaged.
enum class Weather {
  kOrdinary,
  // Writes fail too. That sticks to the file, so the threads keep out of the one that they share.
  kDamagedWrites,
  // Calls time out too, after a few seconds, which the call timer runs through at the calm. Only
  // the changes whose outcome a crew reads back when it is not known, or that a copy sent again
  // leaves as they were, go on.
  kTimeOuts,
};

// Bounds from above how many damaged check words can have reached a file or a call. Thread-safe.
class DamageCount {
 public:
  // Those that can harm nothing that begins now.
  uint64_t past() const { return past_; }
  uint64_t Since(uint64_t past) const { return planned_ - past; }

 private:
  friend class Saboteur;

  std::atomic<uint64_t> planned_ = 0;
  std::atomic<uint64_t> past_ = 0;
};

class Saboteur;

// A fault of a crew's making (crew.h), struck among the saboteur's own.
struct Hazard {
  // How often it strikes, beside the weight 10 of the faults of files and servers together.
  int weight;
  // How often under time-outs, where that differs; negative for the same.
  int weightUnderTimeOuts = -1;
  // Strikes once, on the saboteur's thread and with its dice: counts what it has done
  // (Saboteur::Count) or sets a fault that the next calm releases (Saboteur::Set, HoldReplies).
  std::function<void(Saboteur&, Weather)> strike;
  // At each calm, once the faults are released and before the servers restart. May be empty.
  std::function<void()> calm = {};
};

// Used by one thread at a time, but for the counts of damage. There is one.
class Saboteur {
 public:
  Saboteur(const test::Cluster& cluster, uint64_t seed);

  // While the workers are made, before the first Run.
  void AddHazard(Hazard hazard);

  // For the hazards, while they strike.
  const test::Cluster& cluster() const { return cluster_; }
  Dice& dice() { return dice_; }
  Journal& journal() { return journal_; }
  void Count(const char* kind) { ++tally_[kind]; }
  // Released at the next calm, and counted by its hits then. The step is noted before `arm` asks
  // the stand-in for the fault, so that a wait for its answer is the step's own.
  void Set(const char* kind, const std::function<test::Fault()>& arm);
  // Set, for a refusal with a status that the library need not retry: calls of other crews that
  // meet it may fail (RefusalExcuses). The refusal is announced before `arm` sets the fault, so
  // that no call can meet it unexcused.
  void Refuse(const char* kind, const std::function<test::Fault()>& arm);
  // Announces a refusal that the caller then tells the stand-in of, and that a hazard's calm ends.
  void Refuse(const char* kind);
  // Set, for a fault that closes a connection: the replies of calls carried out on it, whatever
  // their procedure, may be lost, and the library sends those calls again (LossExcuses). The loss
  // is announced before `arm` sets the fault.
  void Cut(const char* kind, const std::function<test::Fault()>& arm);
  // Holds the next replies of `procedure` until the calm. The calm waits a moment for a call to
  // hold, lets go at once a hold that has caught none, so that what each holds has the whole
  // time-out before it, and runs the library's call timer until the calls held have given up.
  void HoldReplies(const char* kind, test::Procedure procedure, test::Times times = 1);

  // Raises one storm after another until `stop`, and leaves the cluster whole.
  void Run(Weather weather, const std::stop_token& stop);

  const DamageCount& damagedReads() const { return damagedReads_; }
  const DamageCount& damagedWrites() const { return damagedWrites_; }
  // The faults that have struck, by kind.
  const std::map<std::string, int>& tally() const { return tally_; }
  // The sets of servers, in their order, that containers have been on so far: each container's
  // first, and those it has been moved to.
  int64_t serverSets() const {
    return static_cast<int64_t>(containers_.size() + serverLists_.size());
  }

  // Whether any fault may have struck between Window() and Excuses(): faults stood when the window
  // opened, or were raised while it was open. For calls that run on the library's threads, where
  // BackoffsOfThisThread cannot see them. Thread-safe.
  struct Window {
    uint64_t storms;
    bool stormy;
  };
  Window OpenWindow() const { return {storms_.load(), stormy_.load()}; }
  bool Excuses(const Window& window) const {
    return window.stormy || stormy_ || storms_ != window.storms;
  }
  // The same for refusals alone (Refuse).
  Window OpenRefusalWindow() const { return {refusals_.load(), refusing_.load()}; }
  bool RefusalExcuses(const Window& window) const {
    return window.stormy || refusing_ || refusals_ != window.storms;
  }
  // The same for faults that may lose the reply to a call that was carried out, which the library
  // then sends again: servers that stop, connections closed (Cut), and replies held.
  Window OpenLossWindow() const { return {losses_.load(), losing_.load()}; }
  bool LossExcuses(const Window& window) const {
    return window.stormy || losing_ || losses_ != window.storms;
  }

  // How often the library has backed off on the calling thread. It does so before it repeats a
  // request whose reply is lost, so a call during which this stays the same has met no such loss.
  static uint64_t BackoffsOfThisThread();
  // For a crew whose call has ended with ETIMEDOUT, its outcome not known: the library gives such
  // a call up without backing off, so the call timer would not see it go. Thread-safe.
  static void NoteGivenUp();

 private:
  struct Trap {
    const char* kind;
    test::Fault fault;
    bool cuts = false;   // Closes connections under the calls that share them (Cut).
    bool holds = false;  // Holds replies past their time-out (HoldReplies).
  };

  void Strike(Weather weather);
  void Calm();
  int AwaitHeldCalls();
  void Lose();

  void Stop(const char* kind, const std::vector<test::ClusterServer>& servers);
  void MoveContainer();
  void Damage(const char* kind, test::Procedure procedure, DamageCount& count);
  test::Procedure SomeProcedure();
  void Pause();

  const test::Cluster& cluster_;
  const std::vector<uint32_t> containers_;
  Dice dice_;
  Journal journal_{"saboteur"};
  DamageCount damagedReads_;
  DamageCount damagedWrites_;
  std::map<std::string, int> tally_;
  std::set<std::vector<int>> serverLists_;  // Given to containers as they move.
  std::vector<Hazard> hazards_;
  int hazardWeight_ = 0;
  int hazardWeightUnderTimeOuts_ = 0;

  std::atomic<uint64_t> storms_ = 0;
  std::atomic<bool> stormy_ = false;
  std::atomic<uint64_t> refusals_ = 0;
  std::atomic<bool> refusing_ = false;
  std::atomic<uint64_t> losses_ = 0;
  std::atomic<bool> losing_ = false;

  // Of the present storm.
  std::vector<Trap> traps_;
  bool holdsReplies_ = false;
};

}  // namespace vesk::fs::soak
