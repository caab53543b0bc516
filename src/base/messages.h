// Turns wire messages into bytes and back. Nothing else in the library calls the runtime's Parse*
// and Serialize* methods: on a message that lacks a required field those write to the host's
// standard error or throw, and these only return a code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vesk::fs {

using MessageLite = google::protobuf::MessageLite;

// Replaces the contents of `message` with what `bytes` encode. Returns 0, EPROTO when the bytes are
// malformed or lack a required field at any depth, or ENOMEM. After a failure the message may hold
// a part of the input.
[[nodiscard]] int ParseMessage(std::string_view bytes, MessageLite* message) noexcept;
[[nodiscard]] int ParseMessage(std::span<const uint8_t> bytes, MessageLite* message) noexcept;

// The same, except that a message that merely lacks required fields is kept as far as it goes and
// returns 0, for a caller that tells that case apart (message->IsInitialized()).
[[nodiscard]] int ParsePartialMessage(std::span<const uint8_t> bytes,
                                      MessageLite* message) noexcept;

// Replaces `bytes` with the encoding of `message`. Returns 0, EINVAL when a required field is unset
// at any depth, EMSGSIZE at 2 GiB or more, or ENOMEM. After a failure `bytes` is as it was.
[[nodiscard]] int SerializeMessage(const MessageLite& message, std::string* bytes) noexcept;

// The same into the start of the caller's buffer, without allocating; EMSGSIZE also when the
// message does not fit. The buffer needs message.ByteSizeLong() bytes, and `size` gets that count.
[[nodiscard]] int SerializeMessage(const MessageLite& message, std::span<uint8_t> buffer,
                                   size_t* size) noexcept;

}  // namespace vesk::fs
