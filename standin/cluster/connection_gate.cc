/*
 * Counts, for each connection, the calls at work and the closes under way, and starts a close only
 * when no call is at work. The entry goes once both counts are zero, so Enter and Close make a
 * fresh one when they need it.
 */
#include "standin/cluster/connection_gate.h"

#include <utility>

namespace vesk::fs::standin {

bool ConnectionGate::Enter(const RpcBinding* connection) {
  const std::lock_guard lock(mutex_);
  State& state = busy_[connection];
  if (state.closing > 0) return false;
  ++state.atWork;
  return true;
}

bool ConnectionGate::Leave(const RpcBinding* connection) {
  std::unique_lock lock(mutex_);
  State& state = busy_[connection];
  --state.atWork;
  // Read before Settle, which may erase the entry that `state` refers to.
  const bool closing = state.closing > 0;
  Settle(connection, std::move(lock));
  return closing;
}

void ConnectionGate::Close(const RpcBinding* connection, std::function<void()> close) {
  std::unique_lock lock(mutex_);
  ++busy_[connection].closing;
  busy_[connection].waiting.push_back(std::move(close));
  Settle(connection, std::move(lock));
}

void ConnectionGate::Closed(const RpcBinding* connection) {
  std::unique_lock lock(mutex_);
  --busy_[connection].closing;
  Settle(connection, std::move(lock));
}

void ConnectionGate::Settle(const RpcBinding* connection, std::unique_lock<std::mutex> lock) {
  State& state = busy_[connection];
  if (state.atWork > 0) return;
  const std::vector<std::function<void()>> due = std::exchange(state.waiting, {});
  if (state.closing == 0) busy_.erase(connection);
  // A close may come back through Closed, which takes this mutex again.
  lock.unlock();
  for (const auto& close : due) close();
}

}  // namespace vesk::fs::standin
