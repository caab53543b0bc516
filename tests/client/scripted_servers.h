/*
 * Answers RPCs from inside the test process with statuses that a test has queued, and logs what
 * arrived. The transport hands a request to Program::RequestArrived, which forwards it to
 * ServeRadi or ServeFiles; these log it and then reply. Statuses and logs sit behind one mutex, so
 * a test can script and drain them while handlers run. The single instance lasts as long as the
 * process, so what one test leaves in it is still there for the next unless drained or replaced.
 */
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "base/unique_fd.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "location/settings.h"
#include "radi.pb.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs::test {

// A RADI and a file server on the test process's own port, for answers that no sound cluster gives.
// The file server replies with a status alone, which does for any procedure.
class ScriptedServers {
 public:
  static constexpr uint32_t kRootCid = 2049;
  // ServeFiles compares the scripted status with this value, so -1 itself can't be sent as a
  // status, while other negative ones such as -ESTALE go out unchanged.
  static constexpr int kReject = -1;  // In place of a status: the procedure is unknown.

  struct Call {
    uint16_t procId;
    std::string message;
  };

  // The first call starts the transport, and decides whether it is that of a secure cluster.
  static ScriptedServers& Start(const char* clusterName = "c1") {
    // Later calls return the same object and ignore their argument. It is deliberately not
    // deleted, because the transport has been given pointers to its two programs.
    static auto* const servers = new ScriptedServers(clusterName);
    return *servers;
  }

  uint64_t live() const { return live_; }
  // Refuses connections.
  uint64_t dead() const { return dead_; }
  // The live server under another address, which the client takes for another server.
  uint64_t otherAddress() const { return MakeServerAddress(INADDR_LOOPBACK + 1, PortOf(live_)); }

  std::unique_ptr<TulmClient> Connect(bool hardMount = true, const char* clusterName = "c1") {
    // The mount mode is set before the client is created, through a call that names no client.
    DisableHardMount(!hardMount);
    int err = 0;
    auto client = TulmClient::GetClient({.clusterName = clusterName, .ips = {&live_, 1}}, &err);
    EXPECT_EQ(err, 0);
    // Drops the lookups that connecting may have caused, so that a test counts only its own.
    TakeRadiCalls();
    return client;
  }

  // The file server's next statuses; after them, 0.
  void Answer(const std::vector<int>& statuses) {
    const std::lock_guard lock(mutex_);
    // Replaces statuses that are still queued instead of adding to them, so an empty list restores
    // plain success.
    statuses_.assign(statuses.begin(), statuses.end());
  }
  // The RADI's status for a report of a failed master.
  void AnswerReports(int status) { reportStatus_ = status; }

  std::vector<Call> TakeCalls() { return Take(calls_); }
  // Empties the same log as TakeCalls, so the same requests can be examined through only one of
  // the two.
  std::vector<uint16_t> TakeProcedures() {
    std::vector<uint16_t> procedures;
    for (const Call& call : TakeCalls()) procedures.push_back(call.procId);
    return procedures;
  }
  std::vector<uint16_t> TakeRadiCalls() { return Take(radiCalls_); }

 private:
  using Handler = void (ScriptedServers::*)(RpcBinding*, RpcCallContext*, Call);

  struct Program : RpcProgram {
    Program(uint16_t id, ScriptedServers* servers, Handler handler)
        : RpcProgram(id), servers(servers), handler(handler) {}

    using RpcProgram::RequestArrived;
    // The message is copied into the Call, so the log owns its bytes after this method returns.
    void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procId,
                        std::span<const uint8_t> msg) override {
      (servers->*handler)(binding, ctx, {procId, {msg.begin(), msg.end()}});
    }

    ScriptedServers* servers;
    Handler handler;
  };

  explicit ScriptedServers(const char* clusterName) {
    RpcProgram* const programs[] = {&radi_, &fileServer_};
    // The port comes from the result of Initialize, so tests depend on no fixed number.
    live_ = MakeServerAddress(INADDR_LOOPBACK, RpcThr::Initialize(0, clusterName, 4, programs));

    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    // The socket is bound but not put into listening, so its port stays reserved while connections
    // to it are refused. Binding to port 0 lets the system choose, and getsockname reads the
    // choice back.
    EXPECT_EQ(bind(deadSocket_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    getsockname(deadSocket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    dead_ = MakeServerAddress(INADDR_LOOPBACK, ntohs(address.sin_port));
  }

  template <typename T>
  T Take(T& log) {
    const std::lock_guard lock(mutex_);
    return std::exchange(log, {});
  }

  void ServeFiles(RpcBinding* binding, RpcCallContext* ctx, Call call) {
    UnlinkResponse reply;
    {
      // Logging and taking a status form one step, so the order of the log matches the order of
      // the statuses: after Answer({ENOENT}), two requests get ENOENT and 0. The call is logged
      // before the reply, so a client that has its answer finds the request in the log.
      const std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      reply.set_status(statuses_.empty() ? 0 : statuses_.front());
      if (!statuses_.empty()) statuses_.pop_front();
    }
    if (reply.status() == kReject) {
      RpcThr::RejectCall(binding, ctx);
    } else {
      RpcThr::SendReply(binding, ctx, &reply);
    }
  }

  // Every container lives on the live server.
  void ServeRadi(RpcBinding* binding, RpcCallContext* ctx, Call call) {
    {
      const std::lock_guard lock(mutex_);
      radiCalls_.push_back(call.procId);
    }
    if (call.procId == radi::ContainerRootLookupProc) {
      radi::ContainerRootLookupResponse reply;
      reply.set_status(0);
      Locate(reply.mutable_container());
      RpcThr::SendReply(binding, ctx, &reply);
    } else if (call.procId == radi::ContainerLookupProc) {
      radi::ContainerLookupResponse reply;
      reply.set_status(0);
      Locate(reply.add_containers());
      RpcThr::SendReply(binding, ctx, &reply);
    } else {
      // Any procedure other than the two lookups ends here. The location is filled in even when
      // the status is an error.
      radi::ContainerOnFileServerFailResponse reply;
      reply.set_status(reportStatus_);
      Locate(reply.mutable_container());
      RpcThr::SendReply(binding, ctx, &reply);
    }
  }

  // Gives kRootCid whichever container was asked for, and names the live server both as mserver
  // and as the one entry of aservers.
  void Locate(radi::ContainerInfo* container) const {
    container->set_containerid(kRootCid);
    IPAddress* address = container->mutable_mserver()->add_ips();
    address->set_host(IpOf(live_));
    address->set_port(PortOf(live_));
    *container->add_aservers() = container->mserver();
  }

  Program radi_{ProgramId::RADIServer, this, &ScriptedServers::ServeRadi};
  Program fileServer_{ProgramId::FileServer, this, &ScriptedServers::ServeFiles};
  UniqueFd deadSocket_{socket(AF_INET, SOCK_STREAM, 0)};
  uint64_t live_ = 0;
  uint64_t dead_ = 0;
  // Atomic because ServeRadi reads it without holding mutex_.
  std::atomic<int> reportStatus_ = 0;

  std::mutex mutex_;
  std::deque<int> statuses_;
  std::vector<Call> calls_;
  std::vector<uint16_t> radiCalls_;
};

// Sends an unlink request, whatever the procedure.
inline int Send(ServerCall call) {
  UnlinkRequest request;
  // A default fid will do: the container that routes the call is given to ServerCall itself, and
  // ServeFiles doesn't parse the request.
  Fid{}.CopyTo(request.mutable_parent());
  request.set_name("name");
  UnlinkResponse response;
  return call.Send(&request, &response);
}

}  // namespace vesk::fs::test
