#include "rpc/peer_credentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/unique_fd.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kLoopbackNet = 0x7f000000;
constexpr uint32_t kLoopbackMask = 0xff000000;

bool IsLoopback(const sockaddr_in& addr) {
  return addr.sin_family == AF_INET &&
         (ntohl(addr.sin_addr.s_addr) & kLoopbackMask) == kLoopbackNet;
}

// Asks the kernel for the one socket whose local end is `peer` and whose remote end is `self`: the
// peer's own socket, since both ends live on this host.
std::optional<uid_t> OwnerOf(const sockaddr_in& peer, const sockaddr_in& self) {
  UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // Only a connected socket with an owner: once its process has let go of it, the kernel reports
  // a closing socket as root's.
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = self.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{.nl_family = AF_NETLINK};
  if (sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[1024];
  const ssize_t got = recv(diag.get(), answer, sizeof answer, 0);
  if (got < 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<size_t>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg found;
  std::memcpy(&found, NLMSG_DATA(header), sizeof found);
  if (found.id.idiag_sport != peer.sin_port || found.id.idiag_dport != self.sin_port ||
      found.id.idiag_src[0] != peer.sin_addr.s_addr ||
      found.id.idiag_dst[0] != self.sin_addr.s_addr || found.idiag_state != TCP_ESTABLISHED ||
      found.idiag_inode == 0) {
    return std::nullopt;
  }
  return found.idiag_uid;
}

}  // namespace

std::optional<uid_t> LoopbackPeerUid(int sock) {
  sockaddr_in peer{}, self{};
  socklen_t peerLen = sizeof peer, selfLen = sizeof self;
  if (sock < 0 || getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 || !IsLoopback(peer) ||
      !IsLoopback(self)) {
    return std::nullopt;
  }
  return OwnerOf(peer, self);
}

}  // namespace vesk::fs
