#pragma once

#include <functional>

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

 private:
  const Script script_;
};

}  // namespace vesk::fs::test
