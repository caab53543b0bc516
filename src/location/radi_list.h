#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vesk::fs {

class RpcBinding;

// The RADIs of a cluster in the order in which they are tried, with one position for ordinary
// requests and one for those that need the master. Bindings are compared by identity.
//
// Not thread-safe: RadiConnection guards it.
class RadiList {
 public:
  static constexpr size_t RadiTabSz = 50;

  size_t size() const { return radiBinding_.size(); }
  std::span<RpcBinding* const> bindings() const { return radiBinding_; }
  bool Contains(const RpcBinding* radi) const;

  // Null while the list is empty.
  RpcBinding* Current(bool needsMaster);
  bool MasterKnown() const { return masterRadiIdx_.has_value(); }

  // Steps on from `failed`, unless another thread's failure has done so already.
  void MovePast(const RpcBinding* failed, bool moveMaster);

  // The changes below send both positions back to the start.

  // False when the list is full. A null binding is left out.
  bool Append(RpcBinding* radi);

  void MoveToEnd(std::span<RpcBinding* const> unreachable);

  // Takes over the master's list. The RADI in use stays first if it is active; then come the
  // active ones not yet tried, those tried, the unreachable ones, and those that the master no
  // longer names. Returns the former members that other processes had better try last.
  std::vector<RpcBinding*> Adopt(std::vector<RpcBinding*> active,
                                 std::vector<RpcBinding*> unreachable);

 private:
  size_t& Position(bool ofMaster);
  void Rewind();

  std::vector<RpcBinding*> radiBinding_;
  size_t curRadi_ = 0;
  std::optional<size_t> masterRadiIdx_;
};

}  // namespace vesk::fs
