/*
 * Collects a reply's bytes in one buffer that grows by copying, then hands the call that buffer or
 * a sealed copy of it. An unsealed Send gives the writer's buffer away, so it has to be the last
 * use of the writer.
 */
#include "standin/cluster/tables/page_writer.h"

#include <algorithm>
#include <cstring>

#include "security/security.h"

namespace vesk::fs::standin::tables {

PageWriter::PageWriter(size_t capacity, bool bounded)
    : room_(buffer_.Allocate(std::max<size_t>(capacity, 1))),
      capacity_(capacity),
      bounded_(bounded) {}

bool PageWriter::Write(std::string_view bytes) {
  if (overflowed_) return false;
  // Measured against the capacity, not the room, which may have grown past it while the writer was
  // unbounded. A refusal sticks until Truncate, so that no shorter write lands after a gap.
  if (bounded_ && size_ + bytes.size() > capacity_) {
    overflowed_ = true;
    return false;
  }
  if (bytes.size() > room_.size() - size_) {
    Buffer grown;
    // The room at least doubles: 4096 bytes with 4000 used become 8192 for 200 more. Spans taken
    // from bytes() earlier are no longer valid after this.
    const std::span<uint8_t> room =
        grown.Allocate(std::max(2 * room_.size(), size_ + bytes.size()));
    std::memcpy(room.data(), room_.data(), size_);
    buffer_ = std::move(grown);
    room_ = room;
  }
  std::memcpy(room_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

std::span<uint8_t> PageWriter::Send(Call& call, Key* sealingKey) {
  std::span<uint8_t> sent = bytes();
  if (sealingKey) {
    Security::GenerateRandomKey(sealingKey);
    Buffer buffer;
    const int plainSize = static_cast<int>(sent.size());
    const std::span<uint8_t> sealed = buffer.Allocate(Security::GetEncryptedSize(plainSize));
    FailIf(Security::Encrypt(*sealingKey, sent.data(), plainSize, sealed.data(),
                             static_cast<int>(sealed.size()), nullptr) != 0,
           EIO);
    call.replyBuffer = std::move(buffer);
    sent = sealed;
  } else {
    call.replyBuffer = std::move(buffer_);
  }
  call.replyData = sent;
  return sent;
}

}  // namespace vesk::fs::standin::tables
