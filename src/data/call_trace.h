// What the data calls, which write their own traces, have in common there.
#pragma once

#include <cstdint>
#include <string>

#include "base/server_address.h"
#include "client/inode.h"
#include "client/server_call.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {

inline std::string ServerOf(const Attempt& attempt) {
  return FormatServerAddress(attempt.binding->GetPeer());
}

inline std::string TracedName(const Inode* inode) {
  return inode != nullptr ? inode->name() : " for openFid2";
}

// The profile line of one try of `request`, which names a range of `fid`.
template <typename Request>
void TraceDataCall(const char* procedure, const Attempt& attempt, const Fid& fid,
                   const Request& request, const Inode* inode) {
  TRACE(ClntProfileRpc, Debug,
        "Profile: CltRpcDone: server%s took %ld msec for Proc %s error %d FID %llu.%llu.%llu off "
        "%lld len %lldname %s",
        ServerOf(attempt), attempt.elapsedMillis, procedure, attempt.err, FID_ARGS(fid),
        request.offset(), request.count(), TracedName(inode));
}

}  // namespace vesk::fs
