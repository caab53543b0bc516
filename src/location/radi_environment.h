#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace vesk::fs {

class RpcBinding;

// One blocking call of the RADI program. Returns 0 when a reply came, else the transport's error.
int SendToRadi(RpcBinding* radi, uint16_t procId, const google::protobuf::MessageLite& req,
               google::protobuf::MessageLite* resp);

// What a RADI connection touches outside itself. The defaults are the real things.
struct RadiEnvironment {
  std::function<decltype(SendToRadi)> send = SendToRadi;

  // Where the node's client processes tell each other which RADIs are unreachable.
  std::string sharedDirectory = "/tmp/radiinfo";
};

}  // namespace vesk::fs
