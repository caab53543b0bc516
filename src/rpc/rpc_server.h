#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rpc/acceptor.h"
#include "rpc/local_addresses.h"
#include "rpc/loop_waker.h"
#include "rpc/poller.h"
#include "rpc/program_table.h"

namespace vesk::fs {

class FrameRouter;
class RpcBinding;
class RpcBindingInstance;
class RpcConnection;
struct RpcCallContext;
struct RpcWorkArea;

struct RpcServerOptions {
  const char* clusterName = nullptr;  // Decides whether incoming connections must authenticate.
  bool populateHostNames = false;
  bool separateThread = false;  // Run starts a thread for the event loop.
  FILE* traceFp = nullptr;      // Standard error when null.
  int iid = 0;
  int serverId = 0;
  pthread_key_t* cpuQKey = nullptr;  // The host program's key for thread identities.
};

// The I/O engine of the transport: it listens, serves programs, and runs the event loop whose
// thread, the RPC thread, is the only one to touch a connection. Other threads post to its queue.
//
// A server that runs lives as long as the process; only one that failed to listen is destroyed.
class RpcServer {
 public:
  // A result other than 0 stops the watch and closes the descriptor.
  using FdListenCallback = int(int fd);

  // ---- The starting thread. ----

  explicit RpcServer(const RpcServerOptions& options);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  ~RpcServer();

  // Opens one more listener and returns its port, or a negative errno. Calls to this host's
  // addresses with `port` (with the port chosen, for a well-known server) are served in-process.
  [[nodiscard]] int ListenOn(uint16_t port, bool isWellKnownServer);
  // Starts the accept thread, which Run otherwise does. Returns 0 or a negative errno.
  [[nodiscard]] int StartAccepting();
  // Runs the event loop, or with `separateThread` the caller's own dispatch queue. Returns only
  // with the negative errno of a thread that could not be started.
  int Run();

  // ---- Any thread. ----

  // The server of an instance and index, or null.
  static RpcServer* Find(int iid, int serverId);

  // Calls of `program` run on queue `cpuQ`. False for the reserved program id.
  bool ExportProgram(RpcProgram* program, int cpuQ) { return programs_.Export(program, cpuQ); }
  RpcProgram* LookupProgram(uint32_t programId) const { return programs_.Lookup(programId); }

  // Wakes the event loop. The server must be listening.
  void Poke() { waker_->Poke(); }
  void InitWhiteList(std::string_view subnets) { acceptor_.InitWhiteList(subnets); }

  const LocalAddresses& addresses() const { return addresses_; }
  // Fills `ips` with the addresses that are not loopback addresses and returns their number.
  int GetLocalIpAddresses(std::span<uint32_t> ips) const;

  // Hands a call or a reply on an in-process binding to its receiver.
  void LocalRequest(RpcBinding* binding, RpcWorkArea* iwa);
  static void LocalReply(RpcBinding* binding, RpcCallContext* ctx, RpcWorkArea* rpcWA);
  // Copies the bulk data of such a call or reply, as RpcBinding::GetData does.
  static void LocalGetData(RpcWorkArea* wa);
  // Fills in who is calling, and hands a complete request to its program.
  static void DispatchNewCall(RpcCallContext* ctx, RpcConnection* conn);

  // ---- RPC thread: sockets. ----

  RpcBindingInstance& rbi() const { return rbi_; }
  Poller& poller() { return poller_; }
  // Has the event loop call `callback` whenever `fd` is readable. Returns 0 or an errno.
  [[nodiscard]] int ListenOnUdpSocket(int fd, FdListenCallback* callback);

  // What reads a socket's frames. The holder may go on using it after the socket has closed.
  std::shared_ptr<FrameRouter> RouterOf(int sock) const;
  // Closes the socket's connection with `err`, or the bare socket when it has none yet.
  void CloseSocket(int sock, int err);
  // Stops reading a socket and closes it.
  void RemoveSocket(int sock);
  // The reader has met a wake-up frame.
  void Woken() { waker_->Woken(); }

  // The connection that a frame came on: the one known for `sock`, or else one that is made for it
  // from the frame's header. It is also kept in the context. Null when none can be made.
  RpcConnection* GetConnectionTo(RpcCallContext* ctx, int sock, uint16_t srcPort);

  // ---- RPC thread: the checks of a frame, in this order. ----

  // Checks, unseals and parses the ticket and header in `ctx->msg`.
  bool ValidateRpcHeader(RpcCallContext* ctx, int sock);
  // Checks and unseals the message in `ctx->msg`, and sets `ctx->decryptedMsg`.
  bool ValidateRequest(RpcCallContext* ctx, int sock, uint16_t srcPort);
  // For a context that has its connection.
  static bool IsReplayAttack(RpcCallContext* ctx);

  RpcBindingInstance& rbi_;
  const int iid_;
  const int serverId_;
  const bool doVmSplice_;
  const bool partOfSecureCluster;

 private:
  [[noreturn]] void Runner();
  void RunOneTurn();
  void HandleEvent(const Poller::Event& event);
  void ReadyToWrite(int sock);
  void DataArrived(int sock, uint16_t srcPort);
  void CreateLocalBinding(uint16_t port);

  const bool separateRpcThread_;
  const LocalAddresses addresses_;
  Poller poller_;
  Acceptor acceptor_{poller_};
  int startError_ = 0;
  bool accepting_ = false;
  std::optional<LoopWaker> waker_;  // From the first listener on.
  ProgramTable programs_;
  std::unique_ptr<RpcProgram> rpcAdmin_;
  std::unique_ptr<RpcProgram> secureProg_;
  std::vector<std::shared_ptr<FrameRouter>> routers_;  // By socket.
  int otherListenFd_ = -1;
  FdListenCallback* fdListenCallback_ = nullptr;
};

}  // namespace vesk::fs
