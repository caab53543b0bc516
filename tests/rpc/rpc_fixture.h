// The transport starts once in a process and keeps its settings, so each of these tests needs a
// process of its own, as CTest gives it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/byte_reader.h"
#include "base/errors.h"
#include "raw_peer.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "server/test_program.h"
#include "support/child_process.h"

namespace vesk::fs::test {

class RpcTest : public ::testing::Test {
 protected:
  const int port_ = RpcThr::Initialize(0);
};

// TestProgram in a second process. Unless it was killed, it must end cleanly.
class TestServer {
 public:
  enum Kind { kPlain, kSecure };

  explicit TestServer(Kind kind = kPlain, uint16_t port = 0);
  ~TestServer();

  uint16_t port() const { return port_; }
  void Command(const std::string& line);
  void Kill();

 private:
  ChildProcess process_;
  uint16_t port_;
  bool killed_ = false;
};

struct CallOptions {
  uint16_t procedure = EchoProc;
  std::string text;
  std::string data;
  size_t replyRoom = 0;  // For the reply's data.
};

struct CallResult {
  // The reply's text, or else a description of the error.
  std::string text() const { return err ? "error " + std::to_string(err) : reply.text(); }

  int err = 0;
  TestReply reply;
  std::string data;
};

CallResult Call(RpcBinding* binding, CallOptions options = {});

// A call that another thread makes.
using PendingCall = std::future<CallResult>;
PendingCall StartCall(RpcBinding* binding, CallOptions options = {});
bool IsDone(const PendingCall& call);

std::string RequestBytes(const std::string& text);
std::string ReplyBytes(const std::string& text);

}  // namespace vesk::fs::test
