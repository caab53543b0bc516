/*
 * Starts the peer process that the tests call, and makes the calls. A TestServer talks to its
 * child by lines of text: first the port, then one "ok" for each command. Call blocks until its
 * reply is in, and StartCall runs the same Call on another thread.
 */
#include "rpc_fixture.h"

namespace vesk::fs::test {
namespace {

std::vector<std::string> ServerCommand(TestServer::Kind kind, uint16_t port) {
  std::vector command = {BuildPath("tests/rpc-test-server"), std::to_string(port)};
  if (kind == TestServer::kSecure) command.push_back("secure");
  return command;
}

}  // namespace

TestServer::TestServer(Kind kind, uint16_t port) : process_(ServerCommand(kind, port)) {
  // The child prints its port after its transport is up, so it can be called once this constructor
  // returns.
  const int result = std::stoi(process_.ReadLine().value());
  EXPECT_GT(result, 0);
  port_ = static_cast<uint16_t>(result);
}

TestServer::~TestServer() {
  if (killed_) return;
  // The end of its input ends the child's command loop, which lets its main return 0.
  process_.CloseInput();
  EXPECT_EQ(process_.Wait(), 0);
}

void TestServer::Command(const std::string& line) {
  process_.WriteLine(line);
  EXPECT_EQ(process_.ReadLine(), "ok");
}

void TestServer::Kill() {
  killed_ = true;
  process_.Kill();
}

CallResult Call(RpcBinding* binding, CallOptions options) {
  TestRequest request;
  request.set_text(options.text);
  // The reply's data lands in this buffer, which is cut to the bytes received below.
  CallResult result{.data = std::string(options.replyRoom, '\0')};
  const iovec out = {options.data.data(), options.data.size()};
  const iovec in = {result.data.data(), result.data.size()};
  uint32_t replyBytes = 0;
  result.err = RpcThr::SendRequest(binding, kTestProgram, options.procedure, request, &result.reply,
                                   {.request = {&out, out.iov_len ? 1u : 0u},
                                    .reply = {&in, in.iov_len ? 1u : 0u},
                                    .replyBytes = &replyBytes});
  result.data.resize(replyBytes);
  return result;
}

PendingCall StartCall(RpcBinding* binding, CallOptions options) {
  // The future's destructor waits for the call, so dropping a PendingCall blocks.
  return std::async(std::launch::async, Call, binding, std::move(options));
}

bool IsDone(const PendingCall& call) { return call.wait_for(0s) == std::future_status::ready; }

std::string RequestBytes(const std::string& text) {
  TestRequest request;
  request.set_text(text);
  return request.SerializeAsString();
}

std::string ReplyBytes(const std::string& text) {
  TestReply reply;
  reply.set_status(0);
  reply.set_text(text);
  return reply.SerializeAsString();
}

}  // namespace vesk::fs::test
