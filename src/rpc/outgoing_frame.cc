/*
 * Gathers a frame's buffers into groups that are either all spliceable or all not, and tracks how
 * much has been written. The writer takes CurrentGroup, writes some of it and reports the count to
 * Advance; Rewind makes the whole frame ready to be sent again.
 */
#include "rpc/outgoing_frame.h"

#include <array>

#include "rpc/frame.h"

namespace vesk::fs {
namespace {

bool IsWholePages(const iovec& buffer) {
  // The OR has zero low bits only if both values do: with pages of 4096, an aligned base and a
  // length of 6144 fail.
  return (reinterpret_cast<uintptr_t>(buffer.iov_base) | buffer.iov_len) % kSplicePageSize == 0;
}

}  // namespace

std::span<uint8_t> OutgoingFrame::Start(size_t size) {
  Clear();
  if (size > TmpAreaLen) heapArea_ = std::make_unique_for_overwrite<uint8_t[]>(size);
  uint8_t* buffer = heapArea_ ? heapArea_.get() : tmpArea_;
  Append({buffer, size});
  return {buffer, size};
}

void OutgoingFrame::Append(const iovec& buffer) { Add(buffer, false); }

void OutgoingFrame::AppendForSplice(const iovec& buffer) {
  std::array<iovec, 3> parts;
  const int count = SplitVec(buffer, parts);
  for (const iovec& part : std::span(parts).first(count)) Add(part, IsWholePages(part));
}

void OutgoingFrame::Add(const iovec& buffer, bool canSplice) {
  if (buffer.iov_len == 0) return;
  if (groups_.empty() || groups_.back().canSplice != canSplice ||
      groups_.back().numVec == kMaxGroupVecs) {
    groups_.push_back({.startVec = vecs_.size(), .canSplice = canSplice});
  }
  vecs_.push_back(buffer);
  ++groups_.back().numVec;
  groups_.back().length += buffer.iov_len;
  size_ += buffer.iov_len;
}

void OutgoingFrame::Clear() {
  Rewind();
  vecs_.clear();
  groups_.clear();
  size_ = 0;
  heapArea_.reset();
}

OutgoingFrame::IovecGroup OutgoingFrame::CurrentGroup() const {
  const Group& group = groups_[currentGroup_];
  return {.vecs = std::span(vecs_).first(group.startVec + group.numVec).subspan(currentVec_),
          .groupLen = group.length - writtenOfGroup_,
          .canSplice = group.canSplice};
}

// `bytes` may not exceed what is left of the current group. With buffers of 100 and 50, writing
// 120 passes the first and leaves the second 20 bytes in, with 30 to go.
void OutgoingFrame::Advance(size_t bytes) {
  writtenOfGroup_ += bytes;
  if (writtenOfGroup_ == groups_[currentGroup_].length) {
    ++currentGroup_;
    writtenOfGroup_ = 0;
  }
  while (bytes > 0 && bytes >= vecs_[currentVec_].iov_len) {
    // Subtracted first, since restoring makes the length grow back.
    bytes -= vecs_[currentVec_].iov_len;
    RestoreCurrentVec();
    ++currentVec_;
  }
  if (bytes == 0) return;
  iovec& vec = vecs_[currentVec_];
  vec = {static_cast<uint8_t*>(vec.iov_base) + bytes, vec.iov_len - bytes};
  writtenOfVec_ += bytes;
}

void OutgoingFrame::Rewind() {
  // Must come before currentVec_ is reset, which tells it the buffer to repair.
  RestoreCurrentVec();
  currentGroup_ = currentVec_ = writtenOfGroup_ = 0;
}

void OutgoingFrame::RestoreCurrentVec() {
  if (writtenOfVec_ == 0) return;
  iovec& vec = vecs_[currentVec_];
  vec = {static_cast<uint8_t*>(vec.iov_base) - writtenOfVec_, vec.iov_len + writtenOfVec_};
  writtenOfVec_ = 0;
}

}  // namespace vesk::fs
