// One call to the stream server that holds a tablet, through the common loop of ServerCall. A
// stale tablet or a key outside it ends the call at once, for the caller to look the tablet up
// again.
//
// Made, sent and dropped on the calling thread; it keeps nothing of the request or the reply.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "base/program_id.h"
#include "client/fid.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

class StreamCall final : public CallHooks {
 public:
  StreamCall(TulmClient& client, TovrinProg procId, const Fid& tablet)
      : call_(&client, static_cast<uint16_t>(procId), tablet, kUpdate),
        procId_(procId),
        cid_(tablet.cid) {
    call_.Program(ProgramId::TovrinServer)
        .OwnTraces()
        .ReplicasOfSnapshots()
        .NegateNoServer()
        .Hooks(this);
  }

  template <typename Request, typename Response>
  int Send(Request* request, Response* response) {
    const int err = call_.Send(request, response);
    if (call_.noServerFound()) {
      TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu",
            ProgramId::TovrinServer, procId_, cid_);
    }
    return err;
  }

 private:
  int Inspect(Attempt& attempt) override {
    if (attempt.err == 0 && (attempt.status == ESTALE || attempt.status == ERANGE)) {
      return attempt.status;
    }
    return 0;
  }

  ServerCall call_;
  const TovrinProg procId_;
  const uint32_t cid_;
};

}  // namespace vesk::fs
