// The faults that only streams meet: the stream's tablets are split, merged and moved, its first
// tablet moves and with it the meta server of its groups, and fetches are held, lost and refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "soak/dice.h"
#include "soak/journal.h"
#include "soak/saboteur.h"
#include "standin/cluster/control_socket.h"

namespace vesk::fs::soak {

class TopicWorker;

// Used by one thread at a time, the saboteur's.
class TopicSaboteur {
 public:
  // Splits where `worker` has written.
  TopicSaboteur(const test::Cluster& cluster, const TopicWorker& worker);

  // Has the saboteur strike these faults too, among its own.
  void Join(Saboteur& saboteur);

 private:
  // One fault, which may last until the calm.
  void Strike(Saboteur& saboteur);
  void Calm();

  void Split(Saboteur& saboteur);
  void Merge(Saboteur& saboteur);
  void Move(Saboteur& saboteur);
  void MoveMetaServer(Saboteur& saboteur);
  void RefuseRows(Saboteur& saboteur);
  // Whether it has struck: not while a refusal may still wait for a member's leave.
  bool RefuseUnsubscription(Saboteur& saboteur);
  std::vector<test::Tablet> StreamTablets(Saboteur& saboteur) const;
  void Tell(const standin::Row& command);

  const test::Cluster& cluster_;
  const TopicWorker& worker_;
  const std::vector<uint32_t> containers_;
  standin::ControlSocket control_;
  bool coordinatorMoving_ = false;
  bool refusingRows_ = false;
  // TopicWorker::membersLeft() when an unsubscription was last refused; none was at first.
  uint64_t leavesAtRefusal_ = UINT64_MAX;
};

}  // namespace vesk::fs::soak
