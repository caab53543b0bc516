// The frame reader alone, fed from memory in pieces of every size.

#include "rpc/frame_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "raw_peer.h"
#include "rpc/rpc_call_context.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

using ::testing::ElementsAre;

// Writes down what the reader finds. The first byte of a header says what to do with its frame.
class Receiver final : public FrameReader::Host {
 public:
  static constexpr char kRead = 'r', kDrop = 'd', kUnauthenticated = 'u';

  // `deferred` asks for bulk data only once the reader has returned, as another thread would.
  explicit Receiver(bool deferred) : deferred_(deferred) {}

  // Runs the reader until its input is used up. Taking deferred data can carry the reader on to
  // another frame that waits for its data, hence the loop.
  void Feed(std::string_view bytes) {
    available_ += bytes;
    reader_.Run();
    while (waiting_) TakeData();
  }

  void HangUp() {
    ended_ = true;
    reader_.Run();
  }

  std::vector<std::string> seen;
  int reads = 0;

 private:
  ssize_t Read(std::span<const iovec> buffers) override {
    ++reads;
    // The end shows only when the fed bytes are used up. Until HangUp, an empty buffer means "try
    // again later".
    if (available_.empty()) return ended_ ? 0 : -EAGAIN;
    const size_t count = std::min(available_.size(), TotalLength(buffers));
    IovCursor(buffers).CopyIn(AsBytes(available_).first(count));
    available_.erase(0, count);
    return count;
  }

  bool UsesSecurePrefix() override { return true; }
  void WakeupArrived() override { seen.push_back("wake-up"); }
  void PrefixArrived(const FramePrefix&, FrameFault) override {}

  FrameReader::Verdict HeaderArrived(RpcCallContext* ctx) override {
    // The ticket lies in front of the header in `msg`, so the header's first byte is at ticketLen.
    action_ = ctx->msg[ctx->ticketLen];
    return action_ == kUnauthenticated ? FrameReader::Verdict::kUnauthenticated
                                       : FrameReader::Verdict::kAccepted;
  }

  void FrameArrived(RpcCallContext* ctx) override {
    seen.emplace_back(AsStringView(ctx->msg));
    // In any other state the data is already complete in the context, possibly empty, and the
    // frame is finished here.
    if (ctx->state != RpcCallContext::WaitingForDataRead) {
      if (action_ == kRead) seen.emplace_back(AsStringView(ctx->data));
      return ctx->Free();
    }
    // Must be set before TakeData, which reads the length from it.
    waiting_ = ctx;
    if (!deferred_) TakeData();
  }

  // Into buffers of 0 to 2 bytes, more of them than one read takes.
  void TakeData() {
    // Cleared before the reader is called, because ReadData or DropData may reach the next frame
    // before returning and set `waiting_` again.
    data_.assign(std::exchange(waiting_, nullptr)->dataLen, '\0');
    if (action_ == kDrop) return reader_.DropData();
    buffers_.clear();
    for (size_t offset = 0; offset < data_.size(); offset += buffers_.back().iov_len) {
      // Lengths go 0, 1, 2, 0, 1, 2, so three buffers hold 3 bytes and a few thousand bytes need
      // as many buffers.
      buffers_.push_back({&data_[offset], buffers_.size() % 3});
    }
    reader_.ReadData(buffers_);
  }

  void DataRead(RpcCallContext* ctx) override {
    seen.push_back(data_);
    ctx->Free();
  }

  void UnauthenticatedFrameArrived(RpcCallContext* ctx) override {
    seen.push_back("unauthenticated");
    ctx->Free();
  }

  void StreamFailed(int err) override {
    seen.push_back("error " + std::to_string(err));
    reader_.Close();
  }

  const bool deferred_;
  FrameReader reader_{*this, 0, 0};
  // `data_` has to stay in place until DataRead, which may come in a later Feed.
  std::string available_, data_;
  std::vector<iovec> buffers_;
  RpcCallContext* waiting_ = nullptr;
  char action_ = 0;
  bool ended_ = false;
};

RawFrame Frame(char action, size_t ticket, size_t message, size_t data) {
  // The whole header consists of the action letter, so the receiver finds it in the first byte.
  return {.longPrefix = true,
          .ticket = RandomBytes(ticket),
          .header = std::string(20, action),
          .message = RandomBytes(message, message),
          .data = RandomBytes(data, data + 1)};
}

// 36 combinations of lengths for each of the three actions make 108 frames in one stream. The
// record must be the same for every way of cutting it.
TEST(FrameReaderTest, FindsTheSameFramesHoweverTheStreamIsCut) {
  std::string stream;
  std::vector<std::string> expected;
  for (const char action : {Receiver::kRead, Receiver::kDrop, Receiver::kUnauthenticated}) {
    for (const size_t ticket : {0, 1516, 1517}) {
      for (const size_t message : {0, 1, 1516, 1517}) {
        for (const size_t data : {0, 1, 3500}) {
          const RawFrame frame = Frame(action, ticket, message, data);
          // The zeros are a wake-up. Placed after each frame, they show that the reader stopped at
          // the frame's exact end, since one byte too many or too few would garble the next
          // prefix.
          stream += frame.Bytes() + std::string(kSecurePrefixSize, '\0');
          expected.push_back(action == Receiver::kUnauthenticated ? "unauthenticated"
                                                                  : frame.message);
          // Empty data is recorded too, as an empty string. Dropped data leaves no trace.
          if (action == Receiver::kRead) expected.push_back(frame.data);
          expected.push_back("wake-up");
        }
      }
    }
  }

  // A fixed seed, so a failure comes back with the same cuts.
  std::mt19937 random(1);
  for (const size_t largestPiece : {24, 5000, 1 << 20}) {
    for (const bool deferred : {false, true}) {
      Receiver receiver(deferred);
      for (size_t offset = 0, size; offset < stream.size(); offset += size) {
        // From 1 to `largestPiece` bytes. A size beyond the end is harmless, as substr stops there
        // and the loop ends.
        size = 1 + random() % largestPiece;
        receiver.Feed(std::string_view(stream).substr(offset, size));
      }
      EXPECT_TRUE(receiver.seen == expected) << largestPiece << ", deferred " << deferred;
    }
  }
}

TEST(FrameReaderTest, StreamMayEndAnywhere) {
  for (const char action : {Receiver::kRead, Receiver::kDrop, Receiver::kUnauthenticated}) {
    const std::string frame = Frame(action, 5, 1600, 1600).Bytes();
    // Begins with an empty stream and stays short of the full frame, so each of these endings is
    // an error.
    for (size_t length = 0; length < frame.size(); length += 7) {
      Receiver receiver(/*deferred=*/false);
      receiver.Feed(frame.substr(0, length));
      receiver.HangUp();
      // Only the last entry counts, because a message may have been recorded before the stream
      // broke off.
      ASSERT_EQ(receiver.seen.back(), "error 1") << length;
    }
  }
}

TEST(FrameReaderTest, SmallFramesInARowCostOneReadEach) {
  const std::string frame = Frame(Receiver::kDrop, 0, 3, 0).Bytes();
  // The frame carries no data, so its last three bytes are the message.
  const std::string message = frame.substr(frame.size() - 3);
  Receiver receiver(/*deferred=*/false);
  receiver.Feed(frame + frame + frame);
  EXPECT_THAT(receiver.seen, ElementsAre(message, message, message));
  // One read per frame and a last one that finds nothing.
  EXPECT_LE(receiver.reads, 4);
}

}  // namespace
}  // namespace vesk::fs::test
