// The serving side, against a client that lays out its own bytes.

#include <gtest/gtest.h>

#include <random>

#include "rpc_fixture.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

class RawClientTest : public RpcTest {
 protected:
  RawSocket Connect() { return RawSocket::Connect(server_.port()); }

  static RawFrame Echo(const std::string& text, const std::string& data = "") {
    return RawFrame::Plain(RequestHeader(kTestProgram, EchoProc), RequestBytes(text), data);
  }

  void ExpectServerWorks() { EXPECT_EQ(Call(Bind(server_.port()), {.text = "ok"}).text(), "ok"); }

  TestServer server_;
};

TEST_F(RawClientTest, ReplyEchoesTheRequestsIdentity) {
  RpcHeader request = RequestHeader(kTestProgram, EchoProc, 0x123456789);
  request.set_donottimeout(true);
  RawSocket client = Connect();
  const std::string wakeUpFrame(11, '\0');
  client.Dribble(wakeUpFrame + RawFrame::Plain(request, RequestBytes("a"), "data").Bytes());

  const RawFrame reply = client.ReadFrame();
  RpcHeader header = reply.Header();
  header.clear_port();
  header.clear_ipaddr();
  EXPECT_EQ(ToHex(header.SerializeAsString()), ToHex(ReplyHeader(request).SerializeAsString()));
  EXPECT_EQ(ToHex(reply.message), "08 00 12 01 61 20 01");
  EXPECT_EQ(reply.data, "data");
}

// The reader changes its way of reading when a frame, or its part before the data, passes 1536
// bytes.
TEST_F(RawClientTest, FramesAroundTheReadBuffersSize) {
  RawSocket client = Connect();
  for (size_t size = 1495; size < 1545; ++size) {
    const std::string bytes = RandomBytes(size, size);
    for (const RawFrame& request : {Echo(bytes), Echo("", bytes), Echo(bytes, "xyz")}) {
      client.Send(request);
      const RawFrame reply = client.ReadFrame();
      TestReply message;
      ASSERT_TRUE(message.ParseFromString(reply.message));
      EXPECT_EQ(RequestBytes(message.text()), request.message);
      EXPECT_EQ(reply.data, request.data);
    }
  }
}

TEST_F(RawClientTest, ClientThatLeavesAtAnyPointDoesNoHarm) {
  const std::string small = Echo("text", RandomBytes(2000)).Bytes();
  for (size_t length = 0; length <= small.size(); length += length < 60 ? 1 : 97) {
    Connect().Send(small.substr(0, length));
  }
  const std::string large = Echo("", std::string(8 << 20, 'x')).Bytes();
  for (int round = 0; round < 2; ++round) {
    RawSocket client = Connect();
    client.Send(large);
    client.Read(1);  // The server is in the middle of its reply.
  }
  ExpectServerWorks();
}

TEST_F(RawClientTest, DamagedFramesDoNoHarm) {
  const std::string stream =
      RawFrame::Plain(RequestHeader(3001, 2), "", RandomBytes(1600)).Bytes() +
      RawFrame::Plain(RequestHeader(4001, 1), FromHex("08 05")).Bytes() +
      RawFrame::Plain(RequestHeader(4001, 2), FromHex("0a 02 01 08")).Bytes() +
      RawFrame::Plain(ReplyHeader(RequestHeader(3001, 1)), "", "data").Bytes() +
      RawFrame::Plain(RejectionHeader(RequestHeader(3001, 1), 3)).Bytes();
  std::minstd_rand random;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = stream;
    // Mostly prefixes and headers; the same change twice gets past a check byte.
    const size_t at = (bytes.size() - 150 + random() % 190) % (bytes.size() - 1);
    const char change = static_cast<char>(random());
    bytes[at] ^= change;
    if (round % 2) bytes[at + 1] ^= change;
    RawSocket client = Connect();
    client.Send(bytes);
    client.CloseAfterReaction();
  }
  ExpectServerWorks();
}

}  // namespace
}  // namespace vesk::fs::test
