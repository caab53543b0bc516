/*
 * Answers the client's requests from a script instead of a network. A ScriptedServer publishes its
 * script through g_script, the replaced SendRequest runs it on the calling thread, and the
 * destructor withdraws it, so requests may be sent only while a server is alive. Scripts shape
 * trailing bytes with PrepareReplyData, then deliver them with SendReplyData. The client is shared
 * by successive servers.
 */
#include "fuzz/scripted_server.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "base/byte_reader.h"
#include "base/check.h"
#include "base/clock_control.h"
#include "base/iov.h"
#include "base/iov_cursor.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_server.h"
#include "security/security.h"

namespace vesk::fs::test {
namespace {

constexpr uint16_t kPort = 5660;

const ScriptedServer::Script* g_script = nullptr;

std::unique_ptr<TulmClient> MakeClient() {
  // Bindings need an engine that listens. It never runs.
  VESK_CHECK((new RpcServer({}))->ListenOn(0, /*isWellKnownServer=*/false) > 0);
  SetBackoffHook([](Duration) {});

  constexpr uint32_t kCid = ScriptedServer::kRoot.cid;
  auto client = TulmClient::GetClient(
      {.rootCid = kCid, .fsIpAddr = INADDR_LOOPBACK, .fsPort = kPort, .initRpcServer = false},
      nullptr);
  VESK_CHECK(client != nullptr);
  client->cidCache().ClearHardMount();         // Or it would try for ever once a script has ended.
  client->cidCache().setNoDelete(kCid, true);  // No failure takes the server from later inputs.
  return client;
}

}  // namespace

// The asm label gives this function the symbol to which the linker's --wrap option redirects
// calls. It sits on a separate declaration because a function definition cannot carry one.
int SendRequest(RpcBinding*, uint16_t, uint16_t, const MessageLite&, MessageLite*,
                const BulkData&) asm("__wrap_" SEND_REQUEST);

int SendRequest(RpcBinding*, uint16_t, uint16_t, const MessageLite& request, MessageLite* response,
                const BulkData& data) {
  return (*g_script)(request, response, data);
}

int SendReplyData(std::string_view bytes, const BulkData& data) {
  *data.replyBytes = bytes.size();
  if (bytes.empty()) return 0;
  const std::span<const iovec> buffers = data.iovSetupCB(bytes.size());
  if (TotalLength(buffers) < bytes.size()) return EPROTO;
  IovCursor(buffers).CopyIn(AsBytes(bytes));
  return 0;
}

const std::string kReplyKey(Security::KeySizeInBytes, 'k');

bool PrepareReplyData(std::string* bytes, std::optional<uint64_t> fitTo, bool seal) {
  // With fitTo 5, "abc" becomes "abcxx"; with 2, "ab". The announced length comes from fuzzed
  // input, so the cap bounds the allocation. Zero leaves nothing to seal.
  if (fitTo) bytes->resize(std::min<uint64_t>(*fitTo, 1 << 20), 'x');
  if (!seal || bytes->empty()) return false;
  VESK_CHECK(Security::Encrypt(kReplyKey, std::string(*bytes), bytes) == 0);
  return true;
}

ScriptedServer::ScriptedServer(Script script, bool local) : script_(std::move(script)) {
  g_script = &script_;
  int serverId = 0, err = 0;
  binding_ = client().cidCache().GetBinding(kRoot.cid, false, &serverId, &err);
  VESK_CHECK(binding_ != nullptr && client().cidCache().IsServerAlive(serverId));
  // Set for false too, since the client outlives this object and could keep an earlier server's
  // value.
  binding_->peerLocal_ = local;
}

ScriptedServer::~ScriptedServer() { g_script = nullptr; }

// Making a client costs many times what an input does.
TulmClient& ScriptedServer::client() {
  static TulmClient* const client = MakeClient().release();
  return *client;
}

}  // namespace vesk::fs::test
