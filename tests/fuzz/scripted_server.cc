#include "fuzz/scripted_server.h"

#include <netinet/in.h>

#include "base/check.h"
#include "base/clock_control.h"
#include "cluster/init_params.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_server.h"

namespace vesk::fs::test {
namespace {

constexpr uint16_t kPort = 5660;

const ScriptedServer::Script* g_script = nullptr;

}  // namespace

int SendRequest(RpcBinding*, uint16_t, uint16_t, const MessageLite&, MessageLite*,
                const BulkData&) asm("__wrap_" SEND_REQUEST);

int SendRequest(RpcBinding*, uint16_t, uint16_t, const MessageLite& request, MessageLite* response,
                const BulkData& data) {
  return (*g_script)(request, response, data);
}

ScriptedServer::ScriptedServer(Script script, bool local) : script_(std::move(script)) {
  g_script = &script_;
  SetBackoffHook([](Duration) {});
  // Bindings need an engine that listens. It never runs.
  static const int port = (new RpcServer({}))->ListenOn(0, /*isWellKnownServer=*/false);
  VESK_CHECK(port > 0);

  TulmClientInitParams params;
  params.numWriters = 1;
  int err = 0;
  client_ = TulmClient::GetClient({.rootCid = kRoot.cid,
                                   .fsIpAddr = INADDR_LOOPBACK,
                                   .fsPort = kPort,
                                   .clientInitParams = &params,
                                   .initRpcServer = false},
                                  &err);
  VESK_CHECK(client_ != nullptr);
  client_->cidCache().ClearHardMount();  // Or it would try for ever once the script has ended.
  int serverId = 0;
  client_->cidCache().GetBinding(kRoot.cid, false, &serverId, &err)->peerLocal_ = local;
}

ScriptedServer::~ScriptedServer() {
  client_.reset();
  g_script = nullptr;
}

}  // namespace vesk::fs::test
