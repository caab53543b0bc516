// The faults that only streams meet: the stream's tablets are split, merged and moved, its first
// tablet moves and with it the meta server of its groups, and fetches are held, lost and refused.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "soak/dice.h"
#include "soak/journal.h"
#include "standin/cluster/control_socket.h"

namespace vesk::fs::soak {

class TopicWorker;

// Used by one thread at a time, the saboteur's.
class TopicSaboteur {
 public:
  // Splits where `worker` has written.
  TopicSaboteur(const test::Cluster& cluster, const TopicWorker& worker, uint64_t seed);

  // One fault, which may last until Calm.
  void Strike();
  void Calm();

  // The faults that have struck, by kind.
  const std::map<std::string, int>& tally() const { return tally_; }

 private:
  void Split();
  void Merge();
  void Move();
  void MoveMetaServer();
  void Tell(const standin::Row& command);
  void Set(const char* kind, test::Fault fault);

  const test::Cluster& cluster_;
  const TopicWorker& worker_;
  const std::vector<uint32_t> containers_;
  standin::ControlSocket control_;
  Dice dice_;
  Journal journal_{"topic saboteur"};
  std::map<std::string, int> tally_;

  // Of the present storm.
  std::vector<std::pair<const char*, test::Fault>> traps_;
  bool coordinatorMoving_ = false;
};

}  // namespace vesk::fs::soak
