// How a call that creates or administers a table differs from the other calls of the loop:
//
//   ColumnFamilyDeleteRequest request;
//   ...
//   ColumnFamilyDeleteResponse response;
//   int err = AdminCall(this, ColumnFamilyDeleteProc, tFid).Send(&request, &response);
//
// It writes its own no-server and slow-call lines, and a server that lacks the procedure ends it at
// once. An update of a snapshot or mirror container moves on to its replicas, and a missing server
// gives the negated error of the container's lookup.
//
// Made, sent and dropped on the calling thread; it keeps nothing of the request or the reply.
#pragma once

#include <cerrno>
#include <cstdint>

#include "base/program_id.h"
#include "base/server_address.h"
#include "client/fid.h"
#include "client/server_call.h"
#include "client/settings.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {

class AdminCall final : private CallHooks {
 public:
  AdminCall(TulmClient* client, uint16_t procId, const Fid& fid, CallMode mode = kUpdate,
            uint16_t progId = ProgramId::DBServer)
      : call_(client, procId, fid, mode), fid_(fid), progId_(progId), procId_(procId) {
    call_.Program(progId).OwnTraces().NegateNoServer().Hooks(this);
    if (mode == kUpdate) call_.ReplicasOfSnapshots();
  }

  // As in ServerCall.
  AdminCall& AsUser(const char* userName) {
    call_.AsUser(userName);
    return *this;
  }
  AdminCall& SetOwner(SetattrMsg* sattr) {
    call_.SetOwner(sattr);
    return *this;
  }

  template <typename Request, typename Response>
  [[nodiscard]] int Send(Request* request, Response* response) {
    const int err = call_.Send(request, response);
    if (call_.noServerFound()) {
      TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
            progId_, procId_, fid_.cid, FID_ARGS(fid_));
    }
    return err;
  }

 private:
  int Inspect(Attempt& attempt) override { return attempt.err == ENOSYS ? ENOSYS : 0; }

  void Finish(const Attempt& attempt) override {
    const int threshold = Settings().slowOpsTraceThreshold;
    if (threshold > 0 && attempt.elapsedMillis >= static_cast<uint64_t>(threshold)) {
      TRACE(Client, Err, "RPC %lld.%lld to server %s took %lld ms", progId_, attempt.procId,
            FormatServerAddress(attempt.binding->GetPeer()), attempt.elapsedMillis);
    }
  }

  ServerCall call_;
  const Fid fid_;
  const uint16_t progId_;
  const uint16_t procId_;
};

}  // namespace vesk::fs
