/*
 * Wraps the protobuf runtime so that the failures it checks for come back as errno values. Both
 * ways of parsing share ParsePartial, and ParseMessage adds the check for required fields. Both
 * ways of serializing call Measure first and then write from the sizes it cached, so the message
 * must not change in between.
 */
#include "base/messages.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

namespace vesk::fs {
namespace {

// The runtime counts bytes in an int.
constexpr size_t kMaxMessageSize = std::numeric_limits<int>::max();

// Checks that `message` can be written into `room` bytes. Measuring it also stores the sizes of its
// nested messages, which writing it relies on.
int Measure(const MessageLite& message, size_t room, size_t* size) {
  // Checked before measuring, so on EINVAL `size` is left untouched.
  if (!message.IsInitialized()) return EINVAL;
  *size = message.ByteSizeLong();
  // A 100-byte message with room for 64 gives EMSGSIZE, but `size` already holds 100, the room it
  // needs.
  return *size <= std::min(room, kMaxMessageSize) ? 0 : EMSGSIZE;
}

// Leaves required fields to the caller.
int ParsePartial(std::string_view bytes, MessageLite* message) noexcept {
  // Keeps the cast to int below from overflowing.
  if (bytes.size() > kMaxMessageSize) return EPROTO;
  // The function is noexcept, so a bad_alloc that got out would end the process.
  try {
    return message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ? 0
                                                                                        : EPROTO;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace

int ParseMessage(std::string_view bytes, MessageLite* message) noexcept {
  if (int err = ParsePartial(bytes, message)) return err;
  return message->IsInitialized() ? 0 : EPROTO;
}

int ParsePartialMessage(std::span<const uint8_t> bytes, MessageLite* message) noexcept {
  return ParsePartial(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      message);
}

int ParseMessage(std::span<const uint8_t> bytes, MessageLite* message) noexcept {
  return ParseMessage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      message);
}

int SerializeMessage(const MessageLite& message, std::string* bytes) noexcept {
  size_t size = 0;
  if (int err = Measure(message, kMaxMessageSize, &size)) return err;
  try {
    bytes->resize(size);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes->data()));
  return 0;
}

int SerializeMessage(const MessageLite& message, std::span<uint8_t> buffer, size_t* size) noexcept {
  if (int err = Measure(message, buffer.size(), size)) return err;
  // An empty message writes nothing, so a null, empty buffer is never handed to the runtime.
  if (*size > 0) message.SerializeWithCachedSizesToArray(buffer.data());
  return 0;
}

}  // namespace vesk::fs
