#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/messages.h"
#include "client/fid.h"
#include "client/tulm_client.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs::test {

// Makes a function the one file server of the process's client. It takes the place of the
// transport, and runs on the calling thread. One at a time.
class ScriptedServer {
 public:
  // Returns what RpcThr::SendRequest does.
  using Script =
      std::function<int(const MessageLite& request, MessageLite* response, const BulkData& data)>;

  static constexpr Fid kRoot = {2049, 16, 2};

  // A local server is offered shared memory.
  explicit ScriptedServer(Script script, bool local = false);
  ~ScriptedServer();

  static TulmClient& client();
  // The server's binding, for the calls that take one.
  RpcBinding* binding() const { return binding_; }

 private:
  const Script script_;
  RpcBinding* binding_ = nullptr;
};

// Hands the bytes that follow a reply message to the call, as the transport does: into the room
// that the call's callback offers. EPROTO when it offers too little.
int SendReplyData(std::string_view bytes, const BulkData& data);

// The key that sealed replies are sealed with; the reply names it, as a server's does.
extern const std::string kReplyKey;

// Makes the bytes that follow a fuzzed reply message what a server would send: cut or padded to
// `fitTo` (at most 1 MiB), when given, so that they pass the reply's length checks, then sealed
// with kReplyKey when `seal` and there are any. Tells whether they were sealed, when the reply must
// name the key.
bool PrepareReplyData(std::string* bytes, std::optional<uint64_t> fitTo, bool seal);

}  // namespace vesk::fs::test
