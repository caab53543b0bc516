/*
 * Sets up the listening side of the transport and runs its event loop. The constructor claims an
 * instance slot and exports the built-in programs, ListenOn opens ports, and Run starts the accept
 * thread and the loop. Each turn runs queued work, waits for sockets or the next timer, and hands
 * events to the connection or frame router of their socket. Set-up errors are kept until ListenOn,
 * which has to succeed before the loop can be woken. Sockets are closed through CloseSocket where
 * a connection may exist, and through RemoveSocket when only the descriptor is left.
 */
#include "rpc/rpc_server.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "base/environment.h"
#include "base/errors.h"
#include "base/server_address.h"
#include "base/thread.h"
#include "rpc/frame_router.h"
#include "rpc/rpc_admin_server.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_trace.h"
#include "rpc/secure_server.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vesk::fs {
namespace {

constexpr size_t MaxSubnets = 4;

// Comes first in the making of a server, since every later step may write trace lines.
RpcBindingInstance& ClaimSlot(const RpcServerOptions& options) {
  if (options.cpuQKey) CpuQKey = options.cpuQKey;
  // The stream is shared by the instance and set by its server 0, so `traceFp` has no effect in
  // the options of the others.
  if (options.serverId == 0) RpcTrace::SetStream(options.iid, options.traceFp);
  RpcTrace::SetLevel(options.iid, options.serverId,
                     NumberFromEnvironment("VESK_RPCTRACE").value_or(0));
  return RpcBindingInstance::Of(options.iid, options.serverId);
}

bool IsSpliceAllowed() {
  // Only the value 1 turns splicing off; an unset variable or another number leaves it on.
  if (NumberFromEnvironment("VESK_DISABLE_VMSPLICE") != 1) return true;
  RPC_TRACE(0, "Splice Disabled\n");
  return false;
}

bool IsSecureCluster(const char* clusterName) {
  // A null name counts as not secure, and the security instance is then not asked.
  return clusterName &&
         Security::GetSecurityInstance()->clusterOptions().IsSecurityEnabled(clusterName);
}

std::vector<Subnet> AllowedSubnets() {
  const char* text = std::getenv("VESK_SUBNETS");
  // An unset variable is treated like an empty one.
  std::vector<Subnet> subnets = ExtractSubnets(text ? text : "", MaxSubnets);
  for (const Subnet& subnet : subnets) {
    RPC_TRACE(1, "SUBNET: prefix %x, shift %d\n", subnet.prefix, subnet.shift);
  }
  return subnets;
}

// Unlikely to be an epoch that a peer remembers from this process's predecessor.
uint32_t FirstEpoch() {
  const timeval now = WallTimeval();
  return static_cast<uint32_t>(now.tv_sec * 100 + now.tv_usec);
}

// A host that later restores the signal's default is still safe from the sockets of this thread.
void BlockSigpipe() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  // The mask belongs to the calling thread, so this has to run on the RPC thread itself.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Tells whether more is pending. One operation is a short chain of callbacks, each posted by the
// one before, so a few passes in a row spare it the polls in between.
bool RunQueuedWork() {
  constexpr int kPassesPerTurn = 3;
  for (int pass = 0; pass < kPassesPerTurn; ++pass) {
    // Stops early once the queue is empty. With work left after the third pass the result is true,
    // and RunOneTurn then polls without waiting, so a busy queue cannot starve the sockets.
    if (!GlobalDispatch::Dispatch(true)) return false;
  }
  return true;
}

// -1 when there is none. Rounded up, so that the timer is due when the wait ends; a slack added
// on top would come on top of every time-out too.
int MillisTillFirstTimer() {
  timeval sleep;
  if (!GlobalDispatch::TimeTillFirstEvent(&sleep)) return -1;
  // A timer due in 2 s and 1 µs gives 2000 + (1 + 999) / 1000 = 2001 ms. Rounded down, the wait
  // would end before the timer is due and the loop would spin until then.
  return static_cast<int>(sleep.tv_sec * 1000 + (sleep.tv_usec + 999) / 1000);
}

// A handler is the host's, and stays.
void IgnoreSigpipeUnlessHandled() {
  struct sigaction current{};
  // The signal's disposition is shared by the whole process, so it is changed only while it is
  // still the default.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

// Starting.

RpcServer::RpcServer(const RpcServerOptions& options)
    : rbi_(ClaimSlot(options)),
      iid_(options.iid),
      serverId_(options.serverId),
      doVmSplice_(IsSpliceAllowed()),
      partOfSecureCluster(IsSecureCluster(options.clusterName)),
      separateRpcThread_(options.separateThread),
      addresses_(AllowedSubnets(), options.populateHostNames),
      rpcAdmin_(std::make_unique<RpcAdminServer>(this)),
      secureProg_(std::make_unique<SecureServer>(this)) {
  rbi_.RpcBindingEpoch = FirstEpoch();
  // A constructor cannot return an error, so the first one is kept for ListenOn. The acceptor is
  // not opened when the poller has failed.
  startError_ = poller_.Open("epoll create");
  if (startError_ == 0) startError_ = acceptor_.Open();
  ExportProgram(rpcAdmin_.get(), GlobalDispatch::CpuQ_Rpc);
  ExportProgram(secureProg_.get(), GlobalDispatch::CpuQ_Rpc);
  // Set last, so that Find does not return this server before its built-in programs are exported.
  rbi_.server_ = this;
}

RpcServer::~RpcServer() {
  // The dispatcher holds the address of `waker_`, a member, and has to let go of it before the
  // member is destroyed.
  GlobalDispatch::SetRpcWaker(iid_, serverId_, nullptr);
  rbi_.server_ = nullptr;
  rbi_.listenPort_ = 0;
}

RpcServer* RpcServer::Find(int iid, int serverId) {
  return RpcBindingInstance::Of(iid, serverId).server_;
}

int RpcServer::ListenOn(uint16_t port, bool isWellKnownServer) {
  // Errors are positive in `startError_` but negative in this result, where a positive number is a
  // port.
  if (startError_ != 0) return -startError_;
  for (const uint32_t ip : addresses_.all()) {
    RPC_TRACE(1, "Using IP %s:%d\n", FormatIp(ip).c_str(), port);
  }
  const int boundPort = acceptor_.Listen(port);
  if (boundPort < 0) return boundPort;
  // Only the first listener sets the instance's port and the waker. Later ones add a port but must
  // not replace the waker, whose address the dispatcher keeps.
  if (!waker_) {
    rbi_.listenPort_ = boundPort;
    waker_.emplace(iid_, boundPort, partOfSecureCluster);
    GlobalDispatch::SetRpcWaker(iid_, serverId_, &*waker_);
  }
  // The two differ when the acceptor picks the port. If `port` is 0 and Listen returns 40001, a
  // well-known server gets its local binding under 40001, any other under 0.
  CreateLocalBinding(isWellKnownServer ? boundPort : port);
  return boundPort;
}

void RpcServer::CreateLocalBinding(uint16_t port) {
  RpcBinding* binding =
      rbi_.GetBindingTo(addresses_.all(), port, {.serverId = serverId_, .listenPort = port});
  binding->doNotTimeout_ = true;
  binding->allowImpersonation_ = true;
  // Marks the binding as served inside this process, so it needs no socket and no connect.
  binding->connectState_ = ConnectState::Local;
}

int RpcServer::StartAccepting() {
  // Run calls this too, so a host may start accepting earlier without getting a second accept
  // thread.
  if (accepting_) return 0;
  const int err = StartDetachedThread("vesk-accept", [this] {
    GlobalDispatch::SetMyCpuQid(0, iid_);
    acceptor_.AcceptRequests();
  });
  if (err != 0) return -err;
  // Set only after the thread has started, so a failed start can be tried again.
  accepting_ = true;
  IgnoreSigpipeUnlessHandled();
  // Done by one server of the process, the first of instance 0.
  if (iid_ == 0 && serverId_ == 0) AttachRpcServerToSecurity(RpcTrace::Write);
  return 0;
}

int RpcServer::Run() {
  if (int err = StartAccepting()) return err;
  // Runner does not return, so the lines below are reached only with a separate thread.
  if (!separateRpcThread_) Runner();
  if (int err = StartDetachedThread("vesk-rpc", [this] { Runner(); })) return -err;
  GlobalDispatch::Dispatch(true);
  return 0;
}

int RpcServer::GetLocalIpAddresses(std::span<uint32_t> ips) const {
  // The smaller of the two sizes: with three addresses and room for two, two are copied and 2 is
  // returned.
  const size_t count = std::min(ips.size(), addresses_.external().size());
  std::ranges::copy(addresses_.external().first(count), ips.begin());
  return static_cast<int>(count);
}

// The event loop.

void RpcServer::Runner() {
  // The thread takes on its queue identity before any work runs, since dispatching depends on
  // which queue the thread serves.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::GetRPCQid(serverId_), iid_);
  BlockSigpipe();
  rbi_.StartCallTimer();
  for (;;) RunOneTurn();
}

void RpcServer::RunOneTurn() {
  const bool morePending = RunQueuedWork();
  rbi_.RecycleUnusables(WallSeconds());
  // Zero while work is pending, so that sockets are looked at without delaying it; otherwise the
  // wait lasts until the first timer, or without limit when there is none. A post from another
  // thread ends it through the waker.
  const int err = poller_.Wait(morePending ? 0 : MillisTillFirstTimer());
  GlobalDispatch::MarkInDispatch();
  if (err != 0) {
    // An interrupted wait is normal and traced at a higher level than real errors. Either way the
    // loop goes on with the next turn.
    RPC_TRACE(err == EINTR ? 3 : 0, "*** epoll failed %d, error %d %s\n", -1, err,
              SystemErrorText(err));
  }
  while (const std::optional<Poller::Event> event = poller_.NextEvent()) HandleEvent(*event);
}

void RpcServer::HandleEvent(const Poller::Event& event) {
  const uint32_t mask = event.mask;
  if (event.IsError()) {
    RPC_TRACE(3, "Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x\n",
              event.sock, mask, mask & EPOLLERR, mask & EPOLLHUP, mask & EPOLLRDHUP,
              mask & EPOLLOUT, mask & EPOLLIN);
    // Closing ends the handling of this event: the write and read bits that came with it no longer
    // matter.
    return CloseSocket(event.sock, ECONNRESET);
  }
  if (mask & EPOLLOUT) ReadyToWrite(event.sock);
  // ReadyToWrite may have closed the socket on a write error. Reading on would use a descriptor
  // that is gone, or a router made anew for it.
  if (!(mask & EPOLLIN) || poller_.CurrentSocketClosed()) return;
  if (event.sock != otherListenFd_) {
    DataArrived(event.sock, event.port);
  } else if (fdListenCallback_(event.sock) != 0) {
    // The callback has asked for the watch to end. RemoveSocket also clears `otherListenFd_`, so
    // another descriptor can be registered.
    RemoveSocket(event.sock);
  }
}

void RpcServer::ReadyToWrite(int sock) {
  RPC_TRACE(2, "Pollout: sock %d, isONC %d\n", sock, 0);
  if (RpcConnection* conn = rbi_.LookupConnection(sock)) return conn->NotifyReadyToWrite();
  RPC_TRACE(3, "No binding found for sock %d\n", sock);
  // A socket without a connection has nothing to write, so it is dropped.
  RemoveSocket(sock);
}

void RpcServer::DataArrived(int sock, uint16_t srcPort) {
  RPC_TRACE(2, "Data: sock %d, isONC %d\n", sock, 0);
  // The table is indexed by descriptor and grows on demand: socket 12 makes it at least 13 entries
  // long.
  if (static_cast<size_t>(sock) >= routers_.size()) routers_.resize(sock + 1);
  if (!routers_[sock]) routers_[sock] = std::make_shared<FrameRouter>(*this, sock, srcPort);
  // RouterOf returns a shared pointer that lasts for this call. Reading may close the socket and
  // empty the table entry, and the router must not be destroyed while it runs.
  RouterOf(sock)->DataArrived();
}

// Sockets.

int RpcServer::ListenOnUdpSocket(int fd, FdListenCallback* callback) {
  // One such descriptor at a time; it is free again after RemoveSocket.
  if (otherListenFd_ >= 0) return EBUSY;
  if (int err = poller_.ListenOnUdpSocket(fd)) return err;
  // Stored only after the poller has accepted it, so a failed call leaves no watch behind.
  otherListenFd_ = fd;
  fdListenCallback_ = callback;
  return 0;
}

std::shared_ptr<FrameRouter> RpcServer::RouterOf(int sock) const {
  // The cast turns a negative descriptor into a huge index, so -1 yields null as well.
  return static_cast<size_t>(sock) < routers_.size() ? routers_[sock] : nullptr;
}

void RpcServer::CloseSocket(int sock, int err) {
  // CloseConnection comes back to RemoveSocket for the descriptor, so it must not be removed here
  // too.
  if (RpcConnection* conn = rbi_.LookupConnection(sock)) return conn->CloseConnection(err);
  RemoveSocket(sock);
}

void RpcServer::RemoveSocket(int sock) {
  if (const std::shared_ptr<FrameRouter> router = RouterOf(sock)) {
    router->Detach();
    // Emptied before the descriptor is closed, since the kernel may give the same number to the
    // next connection, which needs a router of its own.
    routers_[sock] = nullptr;
  }
  if (sock == otherListenFd_) otherListenFd_ = -1;
  poller_.RemoveSocketFromListen(sock);
}

RpcConnection* RpcServer::GetConnectionTo(RpcCallContext* ctx, int sock, uint16_t srcPort) {
  // The connection known for the socket comes first; the header is consulted only for a socket
  // that has none yet.
  if (!ctx->conn) ctx->conn = rbi_.LookupConnection(sock);
  if (ctx->conn) return ctx->conn;
  // A header with both a port and an address names where the peer can be reached, so an existing
  // binding may fit. Without them only a new anonymous one is possible.
  const bool peerListens = ctx->hdr.has_port() && ctx->hdr.ipaddr_size() > 0;
  return ctx->conn = peerListens ? rbi_.FindExistingOrCreateAnon(*ctx, sock, srcPort)
                                 : rbi_.CreateAnon(*ctx, sock, srcPort);
}

}  // namespace vesk::fs
