#include "rpc/call_table.h"

namespace vesk::fs {

void CallTable::SaveCallWA(RpcWorkArea* wa) { BucketOf(wa->callId, wa->callEpoch).PushFront(wa); }

RpcWorkArea* CallTable::RetrieveCallWA(const RpcBinding* binding, uint32_t callId,
                                       uint32_t callEpoch) {
  Bucket& bucket = BucketOf(callId, callEpoch);
  for (RpcWorkArea& wa : bucket) {
    if (wa.callBinding == binding && wa.callId == callId && wa.callEpoch == callEpoch) {
      bucket.Remove(&wa);
      return &wa;
    }
  }
  return nullptr;
}

void CallTable::Remove(RpcWorkArea* wa) {
  if (Bucket::IsLinked(wa)) BucketOf(wa->callId, wa->callEpoch).Remove(wa);
}

RpcWorkArea* CallTable::AnyCallOf(const RpcBinding* binding) const {
  for (const Bucket& bucket : callsTab_) {
    for (RpcWorkArea& wa : bucket) {
      if (wa.callBinding == binding) return &wa;
    }
  }
  return nullptr;
}

template <typename Predicate>
std::vector<RpcWorkArea*> CallTable::RetrieveIf(Predicate matches) {
  std::vector<RpcWorkArea*> calls;
  for (Bucket& bucket : callsTab_) {
    for (RpcWorkArea& wa : bucket) {
      if (!matches(wa)) continue;
      bucket.Remove(&wa);
      calls.push_back(&wa);
    }
  }
  return calls;
}

std::vector<RpcWorkArea*> CallTable::RetrieveAllCallWA(const RpcBinding* binding) {
  return RetrieveIf([binding](const RpcWorkArea& wa) { return wa.callBinding == binding; });
}

std::vector<RpcWorkArea*> CallTable::RetrieveAllPendingCallWA(const RpcConnection* conn) {
  return RetrieveIf([conn](const RpcWorkArea& wa) {
    return wa.conn == conn && wa.state_ == RpcWorkArea::WaitingForReply;
  });
}

CallTable::Bucket& CallTable::BucketOf(uint32_t callId, uint32_t callEpoch) {
  return callsTab_[(callId + callEpoch) % CallsTabSize];
}

}  // namespace vesk::fs
