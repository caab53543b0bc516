#include "rpc/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include "base/check.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kPieceSize = RpcCallContext::TmpAreaLen;

void Describe(const FramePrefix& prefix, RpcCallContext* ctx) {
  ctx->isSecure = prefix.secure;
  ctx->msgEncrypted = prefix.encryptMsg;
  ctx->totalLen = prefix.BytesAfterPrefix();
  ctx->ticketLen = prefix.ticketLen;
  ctx->hdrLen = prefix.hdrLen;
  ctx->msgLen = prefix.msgLen;
  ctx->dataLen = prefix.DataLen();
  ctx->hdrXor = prefix.hdrXor;
  ctx->msgXor = prefix.msgXor;
}

}  // namespace

void FrameReader::Run() {
  if (running_) return;  // Called by the host from below; the loop sees what has changed.
  running_ = true;
  drained_ = false;
  while (state_ != Closed && state_ != WaitingForDataRead && Fill()) StepComplete();
  running_ = false;
}

void FrameReader::ReadData(std::span<const iovec> buffers) {
  VESK_CHECK(state_ == WaitingForDataRead);
  ctx_->state = RpcCallContext::InitiatedDataRead;
  Expect(DataReadStarted, buffers, std::exchange(leftOfFrame_, 0));
  Run();
}

void FrameReader::DropData() {
  VESK_CHECK(state_ == WaitingForDataRead);
  Drop(ConsumeStale);
  Run();
}

void FrameReader::Close() {
  const State state = std::exchange(state_, Closed);
  RpcCallContext* ctx = std::exchange(ctx_, nullptr);
  if (state == WaitingForDataRead) {
    ctx->state = RpcCallContext::CallFailed;
  } else if (ctx) {
    ctx->Free();
  }
}

// Reading one step.

void FrameReader::Expect(State state, std::span<uint8_t> buffer) {
  buffer_ = {buffer.data(), buffer.size()};
  Expect(state, {&buffer_, 1}, buffer.size());
}

void FrameReader::Expect(State state, std::span<const iovec> buffers, size_t length) {
  RPC_TRACE(2, "state %d ---> %d\n", state_, state);
  state_ = state;
  cursor_ = IovCursor(buffers);
  missing_ = length;
}

// The next `length` bytes of the frame replace what the context's buffer holds.
void FrameReader::ExpectInContext(State state, size_t length) {
  try {
    Expect(state, ctx_->tmpArea.Allocate(length));
    leftOfFrame_ -= length;
  } catch (const std::bad_alloc&) {
    host_.StreamFailed(ENOMEM);
  }
}

// True once the step has all its bytes.
bool FrameReader::Fill() {
  while (missing_ > 0) {
    if (ahead_.empty()) {
      if (drained_ || !ReadOnce()) return false;
      continue;
    }
    const size_t count = std::min(missing_, ahead_.size());
    cursor_.CopyIn(ahead_.first(count));
    ahead_ = ahead_.subspan(count);
    missing_ -= count;
  }
  return true;
}

// False when nothing came.
bool FrameReader::ReadOnce() {
  std::array<iovec, IOV_MAX> vecs;
  size_t count = cursor_.Peek(std::span(vecs).first(vecs.size() - 1), missing_).size();
  const size_t forStep = TotalLength({vecs.data(), count});
  const size_t ahead = forStep == missing_ ? aheadBuffer_.size() : 0;
  if (ahead > 0) vecs[count++] = {aheadBuffer_.data(), ahead};

  const ssize_t result = host_.Read({vecs.data(), count});
  if (result <= 0) {
    if (result != -EAGAIN) host_.StreamFailed(result == 0 ? kErrPeerClosed : -result);
    return false;
  }
  const size_t received = result;
  const size_t used = std::min(received, forStep);
  cursor_.Skip(used);
  missing_ -= used;
  ahead_ = std::span(aheadBuffer_).first(received - used);
  drained_ = received < forStep + ahead;
  return true;
}

// Following the frame.

void FrameReader::StepComplete() {
  switch (state_) {
    case Init:
      return Expect(ReadingTotalLen,
                    std::span(prefix_).first(FramePrefixSize(host_.UsesSecurePrefix())));
    case ReadingTotalLen:
      return HavePrefix();
    case ReadingWholeMsg:
    case ReadingHdrAndRequest:
    case ReadingHdr:
      return HaveHeader();
    case ReadingRequest:
      return HaveMessage(BytesOf(buffer_));
    case DataReadStarted:
      ctx_->state = RpcCallContext::HaveData;
      return host_.DataRead(FinishFrame());
    case ConsumeStale:
      return leftOfFrame_ > 0 ? Drop(state_) : FinishFrame()->Free();
    case AuthnFailed:
      return leftOfFrame_ > 0 ? Drop(state_) : host_.UnauthenticatedFrameArrived(FinishFrame());
    case WaitingForDataRead:
    case Closed:
      VESK_FAIL("the reader has no step in this state");
  }
}

// Reads as much of the frame at once as fits into the context's own buffer.
void FrameReader::HavePrefix() {
  const FramePrefix prefix = FramePrefix::Decode(BytesOf(buffer_));
  if (prefix.IsWakeup()) {
    state_ = Init;
    return host_.WakeupArrived();
  }
  const FrameFault fault = prefix.Check();
  host_.PrefixArrived(prefix, fault);
  if (fault != FrameFault::kNone) return host_.StreamFailed(kErrBadFrameLength);

  ctx_ = RpcCallContext::Alloc(iid_, serverId_);
  Describe(prefix, ctx_);
  leftOfFrame_ = ctx_->totalLen;
  const uint32_t headerEnd = prefix.ticketLen + prefix.hdrLen;
  if (leftOfFrame_ <= kPieceSize) {
    ExpectInContext(ReadingWholeMsg, leftOfFrame_);
  } else if (headerEnd + prefix.msgLen <= kPieceSize) {
    ExpectInContext(ReadingHdrAndRequest, headerEnd + prefix.msgLen);
  } else {
    ExpectInContext(ReadingHdr, headerEnd);
  }
}

void FrameReader::HaveHeader() {
  const std::span<const uint8_t> bytes = BytesOf(buffer_);
  const uint32_t headerEnd = ctx_->ticketLen + ctx_->hdrLen;
  ctx_->msg = bytes.first(headerEnd);
  const Verdict verdict = host_.HeaderArrived(ctx_);
  if (state_ == Closed) return;
  if (verdict == Verdict::kUnauthenticated) return Drop(AuthnFailed);
  if (IsMessageReadApart()) return ExpectInContext(ReadingRequest, ctx_->msgLen);
  HaveMessage(bytes.subspan(headerEnd));
}

// `bytes` are the message and, of a frame that was read whole, the data.
void FrameReader::HaveMessage(std::span<const uint8_t> bytes) {
  ctx_->msg = bytes.first(ctx_->msgLen);
  ctx_->data = bytes.subspan(ctx_->msgLen);
  if (leftOfFrame_ == 0) return host_.FrameArrived(FinishFrame());
  ctx_->state = RpcCallContext::WaitingForDataRead;
  state_ = WaitingForDataRead;
  host_.FrameArrived(ctx_);
}

void FrameReader::Drop(State state) { ExpectInContext(state, std::min(leftOfFrame_, kPieceSize)); }

RpcCallContext* FrameReader::FinishFrame() {
  state_ = Init;
  return std::exchange(ctx_, nullptr);
}

}  // namespace vesk::fs
