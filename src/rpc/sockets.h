// The transport's TCP sockets. Addresses are in host order, results are 0 or an errno, and every
// failure is traced. Any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/unique_fd.h"

namespace vesk::fs {

sockaddr_in MakeSocketAddress(uint32_t ip, uint16_t port);

// A non-blocking socket that listens on every address. A `*port` of 0 becomes the one chosen.
[[nodiscard]] int OpenListener(uint16_t* port, UniqueFd* sock);

// With `dontBlock`, the connect has only been started.
[[nodiscard]] int ConnectTo(uint32_t ip, uint16_t port, bool dontBlock, UniqueFd* sock);
// How a connect that did not block has ended.
int ConnectResult(int sock);

// Has the kernel probe an idle connection after half the call time-out, if that is a long one.
void StartKeepalive(int sock);
void SetTcpOption(int sock, int option, bool on);

// The other end of a socket: its address word or address, 0 when it cannot be had.
uint64_t GetPeer(int sock);
uint32_t GetPeerIp(int sock);

}  // namespace vesk::fs
