#include <gmock/gmock.h>

#include <random>

#include "support/bytes.h"
#include "trace_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr size_t kSecond = 56;  // The offset of the second record.

class OfflineTest : public testing::Test {
 protected:
  int Decode(const std::string& formats, uint32_t lines = 3) {
    testing::internal::CaptureStdout();
    int err = buffer_.SetBuffer(dir_.Write("image", image_).c_str(), size_, size_, 0, kSecond, 0);
    if (err == 0) err = buffer_.Dump(dir_.Write("formats", formats).c_str(), lines);
    printed_ = testing::internal::GetCapturedStdout();
    return err;
  }

  const std::string formats_ = "0x2000 %lld before %s\n\n0x1000 number %llu\n";
  // Level, module, words, type, file, line; next, previous; time; identity; format; arguments.
  std::string image_ = FromHex(
                           "02 2b 01 01 0000 0700  38000000 00000000"
                           "0000000100000000 74a4000000000000  2a00000000000000 0010000000000000"
                           "0500000000000000"
                           "01 2b 09 15 0400 0800  b0000000 00000000"
                           "0000000100000000 0000000000000000  2a00000000000000 0020000000000000") +
                       "text" + std::string(60, '\0') + FromHex("feffffffffffffff");
  uint32_t size_ = image_.size();
  TempDir dir_;
  GTraceSingleThread buffer_;
  std::string printed_;
};

TEST_F(OfflineTest, PrintsAnImageWithTheFormatsOfItsProcess) {
  ASSERT_EQ(Decode(formats_), 0);
  EXPECT_THAT(MessagesOf(printed_), ElementsAre("number 5", "-2 before text"));
  EXPECT_THAT(printed_, HasSubstr(":16,0421 WARN Client fs/client/fuse/cc/fuse.cc:7 Thread: 42 "));

  char text[500];
  buffer_.Print(text, sizeof(text));
  EXPECT_THAT(MessagesOf(text), ElementsAre("-2 before text", "number 5"));
}

TEST_F(OfflineTest, StopsAtAFormatThatIsNotListed) {
  EXPECT_EQ(Decode("0x1000 number %llu", 1), 0);
  EXPECT_THAT(MessagesOf(printed_),
              ElementsAre("number 5", "No fmt string found for 0x2000",
                          "-------- Format String Dump --------", "0x1000 number %llu"));
}

TEST_F(OfflineTest, RefusesFilesThatAreTooShort) {
  EXPECT_EQ(Decode(formats_, 4), EINVAL);
  EXPECT_THAT(printed_, HasSubstr("Failed to read 4 lines instead read 3 lines"));
  ++size_;
  EXPECT_EQ(Decode(formats_), EINVAL);
  EXPECT_THAT(printed_, HasSubstr("Failed to read 177 bytes. instead read 176 bytes"));
}

TEST_F(OfflineTest, RefusesFormatsThatDoNotFitTheirRecord) {
  for (const std::string format : {"%s %lld", "%d %s %s", "%d %d", "%n", "%*d", "%2$s", "%f"}) {
    EXPECT_EQ(Decode("0x1000 fine\n0x2000 " + format, 2), EINVAL) << format;
  }
}

TEST_F(OfflineTest, RefusesDamagedRecords) {
  const struct {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"level", 0, 5}, {"module", 1, 78}, {"too long", 2, 10},      {"too short", 2, 7},
      {"type", 3, 19}, {"file", 5, 0xf0}, {"not advancing", 8, 56}, {"past the end", 9, 0x7f},
  };
  const std::string sound = image_;
  for (const auto& [what, offset, value] : cases) {
    image_ = sound;
    image_[kSecond + offset] = static_cast<char>(value);
    EXPECT_EQ(Decode(formats_), EINVAL) << what;
    EXPECT_THAT(MessagesOf(printed_), ElementsAre("number 5", StartsWith("ERROR"))) << what;
  }
}

TEST_F(OfflineTest, SurvivesRandomDamage) {
  std::mt19937 random(1);
  const std::string sound = image_;
  for (int round = 0; round < 200; ++round) {
    image_ = sound;
    for (int i = 0; i < 3; ++i) image_[random() % size_] = static_cast<char>(random() >> i * 13);
    EXPECT_THAT(Decode(formats_), testing::AnyOf(0, EINVAL));
    char text[500];
    EXPECT_LE(buffer_.Print(text, sizeof(text)), sizeof(text));
  }
}

}  // namespace
}  // namespace vesk::fs::test
