/*
 * Turns an error code into text: a few codes get fixed strings, and the rest take the C library's
 * description or, where it has none, a numbered message.
 */
#include "base/errors.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace vesk::fs {

const char* STRERROR(int err) {
  // INT_MIN has no positive counterpart, so negating it would overflow; it goes on as it is.
  if (err < 0 && err != INT_MIN) err = -err;
  switch (err) {
    case ESTALE:
      return "Stale File handle";
    case kErrCrossClusterSymlink:
      return "Path has symlinks to another cluster";
    case kErrInvalidRegionSize:
      return "Invalid region size, needs to be at least 256MB";
    case kErrNoTicket:
      return "No ticket to communicate with the server";
    case kErrInvalidTicket:
      return "Invalid ticket used to communicate with the server";
    default:
      return SystemErrorText(err);
  }
}

const char* SystemErrorText(int err) {
  if (const char* text = strerrordesc_np(err)) return text;

  // Several buffers, because one message may print several codes.
  constexpr int kBuffers = 8;
  // The longest text, "Unknown error -2147483648", takes 25 characters and the NUL.
  constexpr int kBufferSize = 32;
  thread_local char buffers[kBuffers][kBufferSize];
  thread_local unsigned uses = 0;
  char* text = buffers[uses++ % kBuffers];
  snprintf(text, kBufferSize, "Unknown error %d", err);
  return text;
}

}  // namespace vesk::fs
