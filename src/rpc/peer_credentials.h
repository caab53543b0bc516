#pragma once

#include <sys/types.h>

#include <optional>

namespace vesk::fs {

// The user who owns the other end of a TCP connection that comes from this host's loopback range
// (127.0.0.0/8), as the kernel records it for that end's socket. Nothing for any other peer, a
// socket that is not connected, or an end that the kernel no longer knows. Blocks for one netlink
// round trip.
std::optional<uid_t> LoopbackPeerUid(int sock);

}  // namespace vesk::fs
