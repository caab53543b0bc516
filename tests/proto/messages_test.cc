/*
 * Drives ParseMessage and SerializeMessage through their errno results: EPROTO for bytes that do
 * not parse, EINVAL for a message without a required field, EMSGSIZE for a buffer that is too
 * small. The success cases check that old contents are replaced and that names pass through byte
 * for byte. The tests share a fixture that captures standard error and demands that it stay empty.
 */
#include "base/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>

#include "fileserver.pb.h"
#include "support/bytes.h"

namespace vesk::fs {
namespace {

using test::FromHex;

// The host's standard error is not ours to write to, whatever a peer sends.
class MessagesTest : public testing::Test {
 protected:
  void SetUp() override { testing::internal::CaptureStderr(); }
  void TearDown() override { EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); }
};

TEST_F(MessagesTest, RefusesIncompleteAndMalformedBytes) {
  // The last two break different limits. In the first of them 12 05 announces five bytes and two
  // follow; in the second the four bytes that 72 04 asks for are there, but lie outside the two
  // that 12 02 grants.
  const struct {
    const char* fault;
    const char* hex;
  } kCases[] = {
      {"no status", ""},
      {"an mtime without its fraction", "08 00  12 04 72 02 08 01"},
      {"a varint cut short", "08 80"},
      {"a length past the end", "08 00  12 05 10 01"},
      {"a length past the enclosing message", "08 00  12 02 72 04 08 01 10 01"},
  };
  for (const auto& [fault, hex] : kCases) {
    GetattrResponse response;
    EXPECT_EQ(ParseMessage(FromHex(hex), &response), EPROTO) << fault;
  }
}

TEST_F(MessagesTest, ParsingLeavesNothingOfTheEarlierContents) {
  ListXAttrResponse response;
  response.set_status(EIO);
  response.add_names("user.stale");

  ASSERT_EQ(ParseMessage(std::span<const uint8_t>(), &response), 0);
  EXPECT_FALSE(response.has_status());
  EXPECT_EQ(response.names_size(), 0);
}

TEST_F(MessagesTest, RefusesToSerializeWithoutARequiredField) {
  GetattrResponse without_status;
  GetattrResponse without_fraction;
  without_fraction.set_status(0);
  without_fraction.mutable_attr()->mutable_mtime()->set_sec(1);

  for (const GetattrResponse& response : {without_status, without_fraction}) {
    // A failed call must leave the caller's string as it was.
    std::string bytes = "untouched";
    EXPECT_EQ(SerializeMessage(response, &bytes), EINVAL);
    EXPECT_EQ(bytes, "untouched");

    std::array<uint8_t, 64> buffer;
    size_t size = 0;
    EXPECT_EQ(SerializeMessage(response, buffer, &size), EINVAL);
  }
}

TEST_F(MessagesTest, SerializesIntoABufferOnlyWhenItFits) {
  FidMsg fid;
  fid.set_cid(2049);
  std::array<uint8_t, 4> buffer = {0xee, 0xee, 0xee, 0xee};
  size_t size = 0;

  EXPECT_EQ(SerializeMessage(fid, std::span(buffer).first(2), &size), EMSGSIZE);
  EXPECT_EQ(buffer, (std::array<uint8_t, 4>{0xee, 0xee, 0xee, 0xee}));

  // cid 2049 encodes as 08 81 10, so three bytes are the exact fit and the fourth must keep its
  // 0xee.
  ASSERT_EQ(SerializeMessage(fid, std::span(buffer).first(3), &size), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer, (std::array<uint8_t, 4>{0x08, 0x81, 0x10, 0xee}));
}

// File names are bytes, although their fields are strings.
TEST_F(MessagesTest, CarriesNamesThatAreNotUtf8) {
  ReaddirEnt sent;
  sent.set_name("caf\xe9\xff");
  std::string bytes = "longer than the message";
  ASSERT_EQ(SerializeMessage(sent, &bytes), 0);

  ReaddirEnt received;
  ASSERT_EQ(ParseMessage(bytes, &received), 0);
  EXPECT_EQ(received.name(), sent.name());
}

}  // namespace
}  // namespace vesk::fs
