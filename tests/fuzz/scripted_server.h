#pragma once

#include <functional>
#include <memory>

#include "base/messages.h"
#include "client/fid.h"
#include "client/tulm_client.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs::test {

// A fresh client whose one file server is a function. That takes the place of the transport and
// runs on the calling thread, so that an input always takes the same path. One at a time.
class ScriptedServer {
 public:
  // Returns what RpcThr::SendRequest does.
  using Script =
      std::function<int(const MessageLite& request, MessageLite* response, const BulkData& data)>;

  static constexpr Fid kRoot = {2049, 16, 2};

  // A local server is offered shared memory.
  explicit ScriptedServer(Script script, bool local = false);
  ~ScriptedServer();

  TulmClient& client() { return *client_; }

 private:
  const Script script_;
  std::unique_ptr<TulmClient> client_;
};

}  // namespace vesk::fs::test
