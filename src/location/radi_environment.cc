/*
 * Hands one RADI request to RpcThr::SendRequest under the RADIServer program id and returns its
 * result unchanged.
 */
#include "location/radi_environment.h"

#include "base/program_id.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs {

int SendToRadi(RpcBinding* radi, uint16_t procId, const google::protobuf::MessageLite& req,
               google::protobuf::MessageLite* resp) {
  return RpcThr::SendRequest(radi, ProgramId::RADIServer, procId, req, resp);
}

}  // namespace vesk::fs
