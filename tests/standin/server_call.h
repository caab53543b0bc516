// A call of one of the stand-in's servers as a client makes it: a request with the bytes that
// follow it, and the bytes that follow the reply.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cluster_fixture/cluster.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs::test {

// The transport's error, or else the reply's status.
template <typename Request, typename Response>
int CallServer(const Cluster& cluster, const ClusterServer& server, Procedure procedure,
               const Request& request, Response* response, std::string_view data = {},
               std::string* replyData = nullptr) {
  const uint32_t ip = server.ip();
  RpcBinding* binding = RpcBinding::GetBindingTo(
      {&ip, 1}, server.port(),
      {.clusterName = cluster.secure() ? cluster.name().c_str() : nullptr});
  const iovec sent = {const_cast<char*>(data.data()), data.size()};
  std::string received;
  iovec room = {};
  const int err = RpcThr::SendRequest(
      binding, procedure.program, procedure.id, request, response,
      {.request = {&sent, data.empty() ? 0u : 1u}, .iovSetupCB = [&](uint32_t size) {
         received.resize(size);
         room = {received.data(), size};
         return std::span<const iovec>(&room, 1);
       }});
  if (replyData) *replyData = received;
  return err != 0 ? err : response->status();
}

}  // namespace vesk::fs::test
