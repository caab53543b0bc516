#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/iov_cursor.h"
#include "rpc/frame.h"

namespace vesk::fs {

struct RpcCallContext;

// The codes with which a connection is closed for what has arrived on it.
inline constexpr int kErrPeerClosed = 1;
inline constexpr int kErrBadFrameLength = 7;
inline constexpr int kErrFrameRefused = 14;
inline constexpr int kErrNoBinding = 72;

// Cuts one stream of bytes into frames. It knows nothing of sockets, keys or calls: its host
// supplies the bytes, judges the headers and takes the frames.
//
// Bulk data stays in the stream until the frame's receiver says where it goes, and no later frame
// is read before then. Belongs to one thread. The host may call any method from any of its own.
class FrameReader {
 public:
  enum class Verdict {
    kAccepted,
    kUnauthenticated,  // The rest of the frame is dropped.
    kRefused,          // The host has closed the reader.
  };

  class Host {
   public:
    // As readv on a socket that does not block, but with a negated errno for a failure.
    virtual ssize_t Read(std::span<const iovec> buffers) = 0;
    virtual bool UsesSecurePrefix() = 0;

    virtual void WakeupArrived() = 0;
    // For the trace. After a fault, the stream fails.
    virtual void PrefixArrived(const FramePrefix& prefix, FrameFault fault) = 0;
    // `ctx->msg` is the ticket and the header. The context is still the reader's.
    virtual Verdict HeaderArrived(RpcCallContext* ctx) = 0;
    // `ctx->msg` is the message, and the context the host's. One that is WaitingForDataRead must be
    // followed by ReadData, DropData or Close before it is freed.
    virtual void FrameArrived(RpcCallContext* ctx) = 0;
    // A frame judged kUnauthenticated has been read to its end. The context is the host's.
    virtual void UnauthenticatedFrameArrived(RpcCallContext* ctx) = 0;
    // The buffers of ReadData are filled, and the context is the host's again.
    virtual void DataRead(RpcCallContext* ctx) = 0;
    // The stream has ended or cannot be followed. The host must close the reader.
    virtual void StreamFailed(int err) = 0;

   protected:
    ~Host() = default;
  };

  // Contexts come from the pool of the given RPC server.
  FrameReader(Host& host, int iid, int serverId) : host_(host), iid_(iid), serverId_(serverId) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() { Close(); }

  // Reads until the stream has no more for now, a frame waits for its receiver, or it is closed.
  void Run();

  // For the frame that is WaitingForDataRead. Both take its context back and go on reading. The
  // buffers have room for all of its data.
  void ReadData(std::span<const iovec> buffers);
  void DropData();

  // Ends the stream. A context that is WaitingForDataRead becomes CallFailed.
  void Close();

  bool IsClosed() const { return state_ == Closed; }
  // Of the frame whose header has arrived.
  bool IsMessageReadApart() const { return state_ == ReadingHdr; }
  bool IsReadingData() const { return state_ == DataReadStarted; }

 private:
  // The values appear in trace lines.
  enum State {
    Init = 0,
    ReadingTotalLen = 1,
    ReadingWholeMsg = 3,
    ReadingHdrAndRequest = 5,
    ReadingHdr = 7,
    ReadingRequest = 9,
    WaitingForDataRead = 12,
    DataReadStarted = 14,
    ConsumeStale = 22,
    Closed = 24,
    AuthnFailed = 25,
  };

  void Expect(State state, std::span<uint8_t> buffer);
  void Expect(State state, std::span<const iovec> buffers, size_t length);
  void ExpectInContext(State state, size_t length);
  bool Fill();
  bool ReadOnce();
  void StepComplete();

  void HavePrefix();
  void HaveHeader();
  void HaveMessage(std::span<const uint8_t> bytes);
  void Drop(State state);
  RpcCallContext* FinishFrame();

  Host& host_;
  const int iid_;
  const int serverId_;
  State state_ = Init;
  bool running_ = false;
  RpcCallContext* ctx_ = nullptr;
  uint32_t leftOfFrame_ = 0;  // Behind the current step.

  // The current step: where its bytes go, and how many are missing.
  iovec buffer_ = {};
  IovCursor cursor_;
  size_t missing_ = 0;
  std::array<uint8_t, kSecurePrefixSize> prefix_;

  // Each read asks for a little more than it needs. It then either brings the next small frames
  // along or shows that the stream is drained, and so saves system calls. No more bulk data passes
  // through here than a frame that is read whole may have.
  std::array<uint8_t, 1024> aheadBuffer_;
  std::span<const uint8_t> ahead_;
  bool drained_ = false;
};

}  // namespace vesk::fs
