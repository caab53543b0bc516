#include "rpc/sockets.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

constexpr int kListenBacklog = 3000;
constexpr int kMinKeepaliveTimeoutSeconds = 100;

// The numbers by which the trace tells the two places that bind apart.
constexpr int kListenBindSite = 1;
constexpr int kConnectBindSite = 249;

sockaddr* AsGeneric(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }

int SetOption(int sock, int level, int option, int value) {
  return setsockopt(sock, level, option, &value, sizeof(value)) == 0 ? 0 : errno;
}

int OpenSocket(bool dontBlock, UniqueFd* sock) {
  sock->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (dontBlock ? SOCK_NONBLOCK : 0), 0));
  if (sock->valid()) return 0;
  const int err = errno;
  RPC_TRACE(0, "socket: error %d\n", err);
  return err;
}

int Bind(int sock, uint16_t port, const char* caller, int site) {
  sockaddr_in address = MakeSocketAddress(INADDR_ANY, port);
  if (bind(sock, AsGeneric(&address), sizeof(address)) == 0) return 0;
  const int err = errno;
  RPC_TRACE(0, "%s: %d: bind: error %d\n", caller, site, err);
  return err;
}

int ReadBoundPort(int sock, uint16_t* port) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  if (getsockname(sock, AsGeneric(&address), &length) != 0) {
    const int err = errno;
    RPC_TRACE(0, "getsockname: error %d\n", err);
    return err;
  }
  *port = ntohs(address.sin_port);
  return 0;
}

uint64_t ReadPeer(int sock, const char* caller) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  if (getpeername(sock, AsGeneric(&address), &length) != 0) {
    const int err = errno;
    RPC_TRACE(0, "%s getpeername: error %d for socket %d\n", caller, err, sock);
    return 0;
  }
  return MakeServerAddress(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

}  // namespace

sockaddr_in MakeSocketAddress(uint32_t ip, uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(ip)}};
}

int OpenListener(uint16_t* port, UniqueFd* sock) {
  UniqueFd listener;
  if (int err = OpenSocket(/*dontBlock=*/true, &listener)) return err;
  SetOption(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (int err = Bind(listener.get(), *port, "Listen", kListenBindSite)) return err;
  if (int err = ReadBoundPort(listener.get(), port)) return err;
  if (listen(listener.get(), kListenBacklog) != 0) {
    const int err = errno;
    RPC_TRACE(0, "listen: error %d\n", err);
    return err;
  }
  *sock = std::move(listener);
  return 0;
}

int ConnectTo(uint32_t ip, uint16_t port, bool dontBlock, UniqueFd* sock) {
  UniqueFd connection;
  if (int err = OpenSocket(dontBlock, &connection)) return err;
  if (int err = Bind(connection.get(), 0, "ConnectTo", kConnectBindSite)) return err;
  StartKeepalive(connection.get());
  sockaddr_in address = MakeSocketAddress(ip, port);
  if (connect(connection.get(), AsGeneric(&address), sizeof(address)) != 0 &&
      errno != EINPROGRESS) {
    const int err = errno;
    RPC_TRACE(0, "connect: failed to connect to %s(%d) error: %d\n", FormatIp(ip).c_str(), port,
              err);
    return err;
  }
  SetTcpOption(connection.get(), TCP_NODELAY, true);
  *sock = std::move(connection);
  return 0;
}

int ConnectResult(int sock) {
  int err = 0;
  socklen_t length = sizeof(err);
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
    err = errno;
    RpcTrace::SystemError("getsockopt", err);
  }
  return err;
}

void StartKeepalive(int sock) {
  const int timeoutSeconds = RpcBinding::timeoutSeconds_;
  if (timeoutSeconds < kMinKeepaliveTimeoutSeconds) return;
  const auto set = [sock](int level, int option, int value, const char* name) {
    if (int err = SetOption(sock, level, option, value)) RpcTrace::SystemError(name, err);
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1, "keepalive");
  set(IPPROTO_TCP, TCP_KEEPIDLE, timeoutSeconds / 2, "keep IDLE");
  set(IPPROTO_TCP, TCP_KEEPCNT, 1, "keep CNT");
}

void SetTcpOption(int sock, int option, bool on) { SetOption(sock, IPPROTO_TCP, option, on); }

uint64_t GetPeer(int sock) { return ReadPeer(sock, "GetPeer"); }

uint32_t GetPeerIp(int sock) { return IpOf(ReadPeer(sock, "GetPeerIp")); }

}  // namespace vesk::fs
