// The layout of a frame, the unit in which every call and reply travels:
//
//   prefix | ticket | header | message | bulk data
//
// The prefix has 11 bytes on a plain binding and 15 on a secure one, sealed or not:
//
//   totalLen    4  big-endian     bytes of the frame after this field; 0 is the wake-up frame
//   encryptMsg  1  (secure only)  bit 0: the header and the message are sealed
//   ticketLen   3  (secure only)  little-endian; readers look at the two low bytes
//   hdrLen      2  big-endian
//   msgLen      3  little-endian
//   hdrXor      1                 XOR of the header's bytes; 0 when sealed
//   msgXor      1                 XOR of the message's bytes; 0 when sealed
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

inline constexpr uint32_t kTotalLenFieldSize = 4;
inline constexpr uint32_t kPlainPrefixSize = 11;
inline constexpr uint32_t kSecurePrefixSize = 15;

constexpr uint32_t FramePrefixSize(bool secure) {
  return secure ? kSecurePrefixSize : kPlainPrefixSize;
}

// The limits of a frame. RpcBinding derives from this, which makes them RpcBinding::MaxTotalLen...
struct FrameLimits {
  static constexpr uint32_t MaxTicketLen = 0xFFFFFF;
  static constexpr uint32_t MaxMsgLen = 0xFFFF;
  static constexpr uint32_t MaxMsgLenExtended = 0xFFFFFF;  // A message as sent is shorter.
  static constexpr uint32_t MaxMsgPayloadLen = 0x7FFFFFFF;
  static constexpr uint32_t RpcHdrLen = 0xFFFF;
  static constexpr uint32_t MinTotalLen = 12;
  static constexpr uint32_t MaxTotalLen = MaxMsgPayloadLen + MaxTicketLen + RpcHdrLen +
                                          MaxMsgLenExtended +
                                          (kSecurePrefixSize - kTotalLenFieldSize);
  static constexpr uint32_t MinHdrLen = 10;
  static constexpr uint32_t MaxHdrLen = 150;
};

inline constexpr uint32_t kRpcHeaderVersion = 1;

// The header's `program_proc` field.
constexpr uint32_t PackProgramProc(uint16_t program, uint16_t procedure) {
  return uint32_t{program} << 16 | procedure;
}
constexpr uint16_t ProgramOf(uint32_t programProc) { return programProc >> 16; }
constexpr uint16_t ProcedureOf(uint32_t programProc) { return programProc & 0xFFFF; }

// The limit that a received prefix breaks.
enum class FrameFault { kNone, kTotalLen, kHdrLen, kLengths };

struct FramePrefix {
  // `bytes` is a whole prefix; its size says which of the two forms it has.
  static FramePrefix Decode(std::span<const uint8_t> bytes);
  // Writes size() bytes.
  void Encode(uint8_t* out) const;

  uint32_t size() const { return FramePrefixSize(secure); }
  bool IsWakeup() const { return totalLen == 0; }
  // For any prefix but the wake-up frame's. The lengths below mean something only after kNone.
  FrameFault Check() const;
  uint32_t BytesAfterPrefix() const { return totalLen - (size() - kTotalLenFieldSize); }
  uint32_t DataLen() const { return BytesAfterPrefix() - ticketLen - hdrLen - msgLen; }

  bool secure = false;
  uint32_t totalLen = 0;
  bool encryptMsg = false;
  uint32_t ticketLen = 0;
  uint16_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
};

// The check byte of a plain header or message.
uint8_t ComputeXor(std::span<const uint8_t> bytes);

// The unit in which data can be spliced into a socket.
inline constexpr size_t kSplicePageSize = 4096;

// Cuts a buffer into an unaligned head, whole pages (perhaps none) and a tail, and returns the
// number of parts. A buffer of at most one page, or of whole aligned pages, stays in one piece.
int SplitVec(const iovec& buffer, std::span<iovec, 3> parts);

}  // namespace vesk::fs
