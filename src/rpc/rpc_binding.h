#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/dispatch.h"
#include "rpc/binding_ticket.h"
#include "rpc/frame.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_work_area.h"
#include "rpc/session_keys.h"

namespace vesk::fs {

class Key;
class RpcBindingInstance;
class RpcHeader;
class RpcProgram;
class RpcServer;
class Ticket;
struct BlacklistWA;

// The first port on which a server of the calling thread's instance listens, or 0.
uint16_t ListenPort(int serverId = 0);

// What, besides its addresses and port, describes the peer of a binding.
struct BindingOptions {
  const char* clusterName = nullptr;  // Decides whether the binding is secure. It is copied.
  ServerKeyType keyType{1};           // ServerKey.
  bool isSecure = false;              // Secure whatever the cluster's options say.
  int serverId = 0;
  std::optional<uint16_t> listenPort;  // ListenPort(serverId) when not given.
  uint32_t natIp = 0;                  // Where the peer's connections really come from.
  bool isAnon = false;                 // The peer has called in; the binding never connects out.
};

// The part of a frame's description that its work area does not hold.
struct FrameParams {
  bool isRequest = false;
  bool doNotTimeout = false;
  bool isAuthRequest = false;
  bool firstRequest = false;
  bool doVmSplice = false;
  const Key* key = nullptr;  // Set when the work area has `encryptMsg_`.
  uint32_t callId = 0;
  uint32_t epoch = 0;
  uint64_t sequenceId = 0;
  uint32_t connId = 0;
  const MessageLite* msg = nullptr;
};

// The handle to one peer process: up to twelve addresses, a connection to each, the calls that wait
// for them, and the keys that the two sides share.
//
// Bindings belong to their RpcBindingInstance and are never freed; an anonymous one is reused
// fifteen minutes after its last connection has closed. Threads that can block use RpcThr. The
// operations here end by calling their callback once, on the caller's dispatch queue, or on the RPC
// queue when the caller has none.
class RpcBinding : public FrameLimits {
 public:
  using Connection = RpcConnection;

  static constexpr size_t MaxIps = 12;
  static constexpr int MaxTimeout = 300;
  // Added to a procedure id, exempts the call from the time-out.
  static constexpr uint16_t kDoNotTimeout = 0x8000;

  // The time-out of blocking calls, of replies and of data reads.
  static inline std::atomic<int> timeoutSeconds_ = MaxTimeout;
  // When above 0, the time-out of a blocking call that starts while its binding is not connected.
  static inline std::atomic<int> connectTimeoutMillis_ = 0;

  explicit RpcBinding(RpcBindingInstance& rbi);
  RpcBinding(const RpcBinding&) = delete;
  RpcBinding& operator=(const RpcBinding&) = delete;
  ~RpcBinding();

  // ---- Any thread: finding a binding. ----

  // The binding that holds any of `ips` (host order) with this port, or else a new one. It learns
  // further addresses, its cluster, and that it must be secure. Null before the transport starts.
  static RpcBinding* GetBindingTo(std::span<const uint32_t> ips, uint16_t port,
                                  const BindingOptions& options = {});
  // A new binding whose calls go to a program of this process without a socket.
  static RpcBinding* GetLocalBindingTo(RpcProgram* program);

  // The address word by which the binding is known; it never changes once it has been asked for.
  uint64_t GetPeer() const;
  // The lowest of the first addresses, as many as are connected; the first when none is.
  uint32_t LowestPeerIp() const;
  bool IsSecure() const { return secureWanted_; }
  bool IsInProcess() const;
  // Whether every address that the binding may connect to has been removed for good by the
  // administration program, so that no call of it can reach its peer until it learns another.
  bool AddressesRemoved() const { return addressesRemoved_; }
  // False when the binding has no session key.
  bool CopySessionKey(Key* copy) const { return keys_.CopySessionKey(copy); }

  // ---- Any thread: calling. ----

  // `releaseCallback` (may be null) runs only when the call is refused at once with EPROTO, and
  // then both callbacks run before this returns.
  void SendRequest(uint16_t programId, uint16_t procedureId, const MessageLite* requestMsg,
                   std::span<const iovec> data, int timeoutSeconds, MessageLite* replyMsg,
                   CallbackFunc* releaseCallback, CallbackFunc* replyRecdCallback, void* arg,
                   RpcWorkArea* wa);
  // Closes every connection and fails every call with ECONNRESET.
  void CloseBinding(CallbackFunc* cb, void* cbarg, RpcWorkArea* wa);

  // ---- Any thread: serving. A reply, rejection, release or failed read ends `ctx`. ----

  // Without `replyMsg`, a single buffer of `data` is sent as the message.
  void SendReply(RpcCallContext* ctx, const MessageLite* replyMsg, std::span<const iovec> data,
                 CallbackFunc* replySent, void* arg, RpcWorkArea* wa);
  void SendSerializedReply(RpcCallContext* ctx, std::span<const uint8_t> serializedMsg,
                           std::span<const iovec> data, CallbackFunc* replySent, void* arg,
                           RpcWorkArea* wa);
  void RejectCall(RpcCallContext* ctx);
  void RejectCall(RpcCallContext* ctx, uint16_t reason, bool encryptMsg);
  // Ends a call that came over the network without an answer.
  void ReleaseResources(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg, RpcWorkArea* wa);
  static uint32_t GetGetdataLen(const RpcCallContext* ctx);
  // Fills `buffers` with the bulk data of a request or a reply, and leaves the list as it is. When
  // they are too small, the data is dropped and the result is EPROTO.
  void GetData(RpcCallContext* ctx, std::span<const iovec> buffers, CallbackFunc* dataRecd,
               void* arg, RpcWorkArea* wa);
  // Closes the connection on which `ctx` arrived, if it is still the same. The call goes on.
  void CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg, RpcWorkArea* wa);
  // Completes with 0 while the connection on which `ctx` arrived is still open at both ends, and
  // with ECONNABORTED once either has closed it: the caller has given the call up.
  void CheckIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg, RpcWorkArea* wa);

  // ---- Any thread: administration. ----

  // Closes every connection to `host` for good. ENOENT when there is none.
  static void RemoveConnFromBinding(uint32_t host, CallbackFunc* cb, void* cbarg, RpcWorkArea* wa,
                                    int serverId);
  // Refuses each user's external tickets made up to the time given (milliseconds since the epoch),
  // and closes the connections that were authenticated with them. `reinitBlacklist` empties the
  // list first. This form copies the lists and returns at once.
  static void BlacklistUsersAndCloseConnections(std::span<const uint32_t> uids,
                                                std::span<const uint64_t> blacklistTimes,
                                                bool reinitBlacklist, int serverId = 0);
  static void BlacklistUsersAndCloseConnections(std::span<const uint32_t> uids,
                                                std::span<const uint64_t> blacklistTimes,
                                                bool reinitBlacklist, CallbackFunc* cb, void* cbarg,
                                                BlacklistWA* wa, int serverId = 0);
  static void RemoveFromBlacklist(std::span<const uint32_t> uids, int serverId = 0);

  // ---- RPC thread: sending. ----

  // Starts the call that the first three groups of fields and the completion of `wa` describe.
  void NewCall(RpcWorkArea* wa);
  // Lays out `wa->frame` from `params` and the program, procedure, `serializedMsg`, `iov` and
  // `encryptMsg_` of `wa`. Returns 0 or a negative code, -ETIME when the peer's ticket has expired.
  int FormatMsg(RpcWorkArea* wa, const FrameParams& params);
  // Writes the frame on an idle connection, or queues it.
  void XmitOnAnyConnection(RpcWorkArea* wa, bool enqueueAtHead);
  // Takes a call, reply or read out of wherever it stands and completes it with `err`. A connection
  // on which it was half written is closed.
  void AbortCall(RpcWorkArea* wa, int err);
  void TimeoutCall(RpcWorkArea* wa);
  // Completes any work area. Also for the threads that serve in-process calls.
  static void CallAllCBs(RpcWorkArea* wa, int err);

  // ---- RPC thread: receiving. ----

  // Ends a context, reading away the data that it has left on its socket.
  void ConsumeStaleOrFreeContext(RpcCallContext* ctx);

  // ---- RPC thread: connections. ----

  // `conn` has become usable.
  void SetConnected(Connection* conn);
  void CloseAllConnections(int err);
  // Whether a caller in this process has named the address, and not only a peer that called in.
  bool IsNamedByCaller(uint32_t ip);
  std::span<Connection> connections() { return std::span(peer_).first(numIps_); }

  // ---- RPC thread: authentication. ----

  void StartAuthentication(Connection* conn);
  // Every connection that is authenticating becomes usable.
  void MarkAuthenticated();
  // Takes the next session key that the header of a reply offers, if it does.
  void AcceptOfferedKey(const RpcHeader& hdr);
  void RetireSessionKeys();
  // Reloads every binding's ticket and shows it to the peers that are connected. `arg` is an
  // UpdateAllBindingWA.
  static void RefreshTicketOnAllBinding(void* arg, int err);

  RpcServer& server() const;

  // ---- Set before the binding is published. ----

  RpcBindingInstance& rbi_;
  const int iid_;
  const int serverId_;
  uint16_t port_ = 0;        // The peer's.
  uint16_t listenPort_ = 0;  // This process's.
  uint32_t natIp_ = 0;
  bool peerLocal_ = false;  // The peer runs on this host.

  // ---- Any thread. ----

  std::atomic<uint16_t> serverIdx = 0;  // For the container location cache, as is the next.
  std::atomic<uint64_t> lastFailureTime = 0;
  std::atomic<bool> doNotTimeout_ = false;
  std::atomic<bool> failAllOnTimeout_ = false;
  std::atomic<bool> allowImpersonation_ = false;
  BindingTicket ticket_;

  // ---- Changed by the RPC thread, read by any. ----

  std::atomic<ConnectState> connectState_ = ConnectState::Disconnect;
  std::atomic<uint32_t> ipsConnected_ = 0;
  std::atomic<bool> anon_ = false;              // A lookup clears it, under wkBindingMtx.
  std::atomic<bool> addressesRemoved_ = false;  // A new address clears it.
  SessionKeys keys_;

  // ---- RPC thread. ----

  // Changes when the connections are lost, so that work which outlived them is recognised.
  uint32_t epoch_ = 0;
  bool secure_ = false;  // Follows IsSecure() before the next call starts.
  bool newIpsDropped_ = false;
  std::unique_ptr<Ticket> ticketObtained_;  // The one that the peer has shown.

 private:
  friend class RpcBindingInstance;
  friend class RpcConnection;
  friend class RpcServer;

  Connection& AddAddress(uint32_t ip, bool wellKnown);
  void Prepare(RpcWorkArea* wa, CallbackFunc* cb, void* cbarg);
  void Post(CallbackFunc* step, RpcWorkArea* wa);
  template <void (RpcBinding::*Step)(RpcWorkArea*)>
  void Post(RpcWorkArea* wa) {
    const auto step = [](void* arg, int /*err*/) {
      auto* posted = static_cast<RpcWorkArea*>(arg);
      (posted->callBinding->*Step)(posted);
    };
    Post(step, wa);
  }

  // binding_lifecycle.cc
  void CloseUntrustedConnections();
  bool HasConnectionFromUnnamedAddress();
  void ConnectToPeer(RpcWorkArea* wa);
  int StartConnecting(const RpcWorkArea& wa);
  static CallbackFunc ProcessConnectedCB;
  void ProcessConnected(Connection* conn);
  void ConnectionClosed(const Connection* conn, int err);
  bool HasConnection(ConnectState state);
  void RequeueUnsentFrames();
  void DeInit();
  void CloseBinding(int err);
  void CloseBindingStart(RpcWorkArea* wa);
  void CloseIncomingConnectionStart(RpcWorkArea* wa);
  void CheckIncomingConnectionStart(RpcWorkArea* wa);

  // binding_calls.cc
  void StartCall(RpcWorkArea* wa);
  void XmitAuthRequest(RpcWorkArea* wa);
  Connection* PickConnection(const RpcWorkArea& wa);
  template <typename Predicate>
  Connection* NextIdleConnection(Predicate suits);
  void ReportTimeout(const RpcWorkArea& wa);

  // binding_replies.cc
  void SendReplyInternal(RpcCallContext* ctx, RpcWorkArea* wa);
  void NewReply(RpcWorkArea* wa);
  int FormatReply(RpcWorkArea* wa, const RpcCallContext& ctx);
  void CloseForExpiredTicket();
  void GetDataStart(RpcWorkArea* wa);
  int CheckDataRead(const RpcCallContext& ctx, std::span<const iovec> buffers) const;
  void ReadDataFromSocket(RpcWorkArea* wa);
  void ReleaseResourcesInternal(RpcWorkArea* wa);

  // Entries are only ever added, under wkBindingMtx, and published by the count.
  std::array<Connection, MaxIps> peer_;
  std::atomic<size_t> numIps_ = 0;
  mutable std::atomic<uint32_t> lowestIp_ = 0;
  std::atomic<bool> secureWanted_ = false;
  std::atomic<bool> newlyClaimed_ = false;  // A lookup has cleared `anon_` since the last call.
  int cpuQ_ = 0;                            // Of a Program binding.

  uint32_t nextConnId_ = 0;
  uint32_t nextCallId_ = 0;
  size_t nextXmitPeer_ = 0;
  SendQueue callQueue_;  // Waits for the binding to connect or authenticate.
  SendQueue xmitQueue_;  // Waits for an idle connection.
};

}  // namespace vesk::fs
