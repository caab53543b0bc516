// Input: a byte of flags, the size of the pieces in which the stream arrives, and the stream.
// However it is cut, the reader must find the same in it.

#include <cerrno>
#include <utility>

#include "base/byte_reader.h"
#include "fuzz/fuzz_target.h"
#include "rpc/frame_reader.h"
#include "rpc/rpc_call_context.h"

namespace vesk::fs::test {
namespace {

// kSecure selects the kind of prefix. kDeferred makes the receiver take a frame's data after Run
// has returned, instead of inside the callback.
enum Flags : uint8_t { kSecure = 1, kDeferred = 2 };

// What the last byte of a header says to do with its frame.
enum Action : uint8_t { kRead, kDrop, kUnauthenticated, kRefuse, kCloseOnArrival, kActions };

// The data length comes from the input, so a longer one is dropped rather than allocated.
constexpr uint32_t kMaxDataRead = 1 << 16;

// Writes down what the reader finds.
class Receiver final : public FrameReader::Host {
 public:
  explicit Receiver(uint8_t flags) : flags_(flags) {}

  // Feeds the stream piece by piece until the reader closes. Once the stream runs out the piece is
  // empty, which Read reports as the end, and the reader must then close or this loop would not
  // finish.
  std::string Receive(std::string_view stream, size_t pieceSize) {
    while (!reader_.IsClosed()) {
      available_ = stream.substr(0, pieceSize);
      stream.remove_prefix(available_.size());
      ended_ = available_.empty();
      // Run may stop at a frame whose data is deferred. Taking that data can lead straight to
      // another such frame, so the line below loops. Afterwards an open reader must have used up
      // the whole piece.
      reader_.Run();
      while (waiting_) TakeData();
      VESK_CHECK(available_.empty() || reader_.IsClosed());
    }
    return seen_;
  }

 private:
  ssize_t Read(std::span<const iovec> buffers) override {
    // Zero means that the stream has ended, while -EAGAIN means only that this piece is used up
    // and another follows.
    if (available_.empty()) return ended_ ? 0 : -EAGAIN;
    const size_t count = std::min(available_.size(), TotalLength(buffers));
    IovCursor(buffers).CopyIn(AsBytes(available_).first(count));
    available_.remove_prefix(count);
    return count;
  }

  bool UsesSecurePrefix() override { return flags_ & kSecure; }
  void WakeupArrived() override { seen_ += "wake-up"; }
  void PrefixArrived(const FramePrefix&, FrameFault) override { seen_ += "prefix"; }

  FrameReader::Verdict HeaderArrived(RpcCallContext* ctx) override {
    // At this stage msg holds the ticket and the header. When the frame arrives it holds the
    // message alone.
    VESK_CHECK(ctx->msg.size() == ctx->ticketLen + ctx->hdrLen);
    seen_ += AsStringView(ctx->msg);
    // The remainder makes any byte a valid action: there are five, so 7 becomes 2,
    // kUnauthenticated.
    action_ = ctx->msg.back() % kActions;
    if (action_ == kUnauthenticated) return FrameReader::Verdict::kUnauthenticated;
    if (action_ != kRefuse) return FrameReader::Verdict::kAccepted;
    // The reader is closed from within its own callback, so it has to notice that when the verdict
    // returns.
    reader_.Close();
    return FrameReader::Verdict::kRefused;
  }

  void FrameArrived(RpcCallContext* ctx) override {
    VESK_CHECK(ctx->msg.size() == ctx->msgLen);
    seen_ += AsStringView(ctx->msg);
    // Closes before the context is looked at, so the context has to stay usable after a close.
    if (action_ == kCloseOnArrival) reader_.Close();
    // Any data has already come with the frame, so the context is done with and freed here.
    // Otherwise it is kept until DataRead.
    if (ctx->state != RpcCallContext::WaitingForDataRead) {
      seen_ += AsStringView(ctx->data);
      return ctx->Free();
    }
    waiting_ = ctx;
    if (!(flags_ & kDeferred)) TakeData();
  }

  void TakeData() {
    // Cleared before the reader is called, so that a frame which arrives during that call can set
    // it anew.
    const uint32_t length = std::exchange(waiting_, nullptr)->dataLen;
    if (action_ == kDrop || length > kMaxDataRead) return reader_.DropData();
    data_ = std::vector<char>(length);
    // Two halves, so reading has to cross from one buffer to the next: 9 bytes become 4 and 5.
    // Both the bytes and the vectors are members because the read may finish in a later Run.
    buffers_ = {{{data_.data(), length / 2}, {data_.data() + length / 2, length - length / 2}}};
    reader_.ReadData(buffers_);
  }

  void DataRead(RpcCallContext* ctx) override {
    seen_.append(data_.data(), data_.size());
    ctx->Free();
  }

  void UnauthenticatedFrameArrived(RpcCallContext* ctx) override {
    seen_ += "unauthenticated";
    ctx->Free();
  }

  void StreamFailed(int err) override {
    // The error number goes into the record, so a stream must fail in the same way however it is
    // cut.
    seen_ += "error " + std::to_string(err);
    reader_.Close();
  }

  const uint8_t flags_;
  FrameReader reader_{*this, 0, 0};
  std::string_view available_;
  bool ended_ = false;
  uint8_t action_ = kRead;
  RpcCallContext* waiting_ = nullptr;
  std::vector<char> data_;
  std::array<iovec, 2> buffers_;
  std::string seen_;
};

std::string Frame(bool secure, Action action, uint32_t message, uint32_t data) {
  FramePrefix prefix = {.secure = secure, .ticketLen = secure ? 5u : 0, .hdrLen = 12};
  prefix.msgLen = message;
  const uint32_t rest = prefix.ticketLen + prefix.hdrLen + message + data;
  // The total leaves out its own field. A plain frame with 3 bytes of message and 1600 of data has
  // a rest of 12 + 3 + 1600 = 1615, to which the remaining prefix is added.
  prefix.totalLen = prefix.size() - kTotalLenFieldSize + rest;
  // Filling the frame with the action puts it in the header's last byte, where HeaderArrived looks
  // for it. Encode then overwrites only the prefix.
  std::string frame(prefix.size() + rest, action);
  prefix.Encode(AsMutableBytes(frame).data());
  return frame;
}

}  // namespace

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const bool secure : {false, true}) {
    // The second byte, 100, makes pieces of 101 bytes, so the 1600-byte parts below span many of
    // them.
    const std::string head = {secure ? char{kSecure | kDeferred} : '\0', 100};
    // A prefix of nothing but zeros is a wake-up, with no frame behind it.
    const std::string wakeup(FramePrefixSize(secure), '\0');
    seeds.push_back(head + Frame(secure, kRead, 3, 0) + wakeup + Frame(secure, kDrop, 0, 4));
    seeds.push_back(head + Frame(secure, kRead, 3, 1600) + Frame(secure, kRead, 1600, 9));
    seeds.push_back(head + Frame(secure, kUnauthenticated, 3, 3200));
  }
  return seeds;
}

void TryInput(std::string_view input) {
  ByteReader reader(input);
  const uint8_t flags = reader.ReadByte();
  // At least 1 and at most 256: an empty piece would be taken for the end of the stream.
  const size_t pieceSize = 1 + reader.ReadByte();
  const std::string_view stream = AsStringView(reader.rest());
  // The second receiver gets the whole stream as a single piece, which makes it the reference for
  // the first.
  VESK_CHECK(Receiver(flags).Receive(stream, pieceSize) ==
             Receiver(flags).Receive(stream, stream.size()));
}

}  // namespace vesk::fs::test
