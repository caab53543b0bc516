// One call to a table or stream server, through the common loop of ServerCall, with the lines
// and endings that such calls add:
//
//   ColumnFamilyDeleteRequest request;
//   ...
//   ColumnFamilyDeleteResponse response;
//   int err = TableServerCall(this, ColumnFamilyDeleteProc, tFid).Send(&request, &response);
//
// It writes its own no-server line, and a missing server gives the negated error of the
// container's lookup. An update of a snapshot or mirror container moves on to its replicas. A call
// that creates or administers a table also writes a slow-call line, and a server that lacks the
// procedure ends it at once; a stream server's call to one tablet ends instead on a stale tablet or
// a key outside it (EndOnWrongTablet).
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

class TableServerCall final : private CallHooks {
 public:
  TableServerCall(TulmClient* client, uint16_t procId, const Fid& fid, CallMode mode = kUpdate,
                  uint16_t progId = ProgramId::DBServer)
      : call_(client, procId, fid, mode), fid_(fid), progId_(progId), procId_(procId) {
    call_.Program(progId).OwnTraces().NegateNoServer().Hooks(this);
    if (mode == kUpdate) call_.ReplicasOfSnapshots();
  }

  // As in ServerCall.
  TableServerCall& AsUser(const char* userName) {
    call_.AsUser(userName);
    return *this;
  }
  TableServerCall& SetOwner(SetattrMsg* sattr) {
    call_.SetOwner(sattr);
    return *this;
  }
  TableServerCall& NotRepeatable() {
    call_.NotRepeatable();
    return *this;
  }
  TableServerCall& ChangesNothing() {
    call_.ChangesNothing();
    return *this;
  }
  // A reply of a stale tablet (ESTALE) or of a key outside it (ERANGE) ends the call with that
  // status at once: the tablet moved or split, and the caller looks it up again. A server without
  // the procedure is then one more failed server, as for any other program.
  TableServerCall& EndOnWrongTablet() {
    call_.KeepsAnswer(ESTALE).KeepsAnswer(ERANGE);
    endOnWrongTablet_ = true;
    return *this;
  }

  template <typename Request, typename Response>
  [[nodiscard]] int Send(Request* request, Response* response) {
    const int err = call_.Send(request, response);
    if (call_.noServerFound()) {
      if (endOnWrongTablet_) {
        TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu", progId_, procId_,
              fid_.cid);
      } else {
        TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
              progId_, procId_, fid_.cid, FID_ARGS(fid_));
      }
    }
    return err;
  }

 private:
  int Inspect(Attempt& attempt) override {
    if (endOnWrongTablet_) {
      const bool wrongTablet = attempt.status == ESTALE || attempt.status == ERANGE;
      return attempt.err == 0 && wrongTablet ? attempt.status : 0;
    }
    return attempt.err == ENOSYS ? ENOSYS : 0;
  }

  void Finish(const Attempt& attempt) override {
    if (endOnWrongTablet_) return;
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
  bool endOnWrongTablet_ = false;
};

}  // namespace vesk::fs
