#include "standin/cluster/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "base/program_id.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "standin/cluster/exchange.h"
#include "standin/cluster/streams/stream_procedures.h"
#include "standin/cluster/tables/table_procedures.h"

namespace vesk::fs::standin {
namespace {

uint64_t DialledAddress(int socket) {
  sockaddr_in address = {};
  socklen_t size = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  return MakeServerAddress(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

// A program that either the RADIs or the file servers run.
class Program : public RpcProgram {
 public:
  Program(uint16_t id, bool ofRadis, Switchboard& shared)
      : RpcProgram(id), ofRadis_(ofRadis), shared_(shared) {
    // Takes each call at once, while its socket is sure to be the one that it came on.
    dispatchFunc_ = [](RpcBinding* binding, RpcCallContext* context) {
      static_cast<Program*>(context->program)->Take(binding, context);
    };
  }

  Service& service() { return service_; }

 private:
  void Take(RpcBinding* binding, RpcCallContext* context) {
    Machine* machine = shared_.cluster.MachineAt(DialledAddress(context->sock));
    if (!machine) return binding->RejectCall(context);
    Exchange::Start(shared_, {machine, static_cast<uint16_t>(programId_), context->procedureId},
                    machine->isRadi == ofRadis_ ? &service_ : nullptr, binding, context);
  }

  const bool ofRadis_;
  Switchboard& shared_;
  Service service_;
};

// Where a client of the node's own file server looks for it.
constexpr uint16_t kLocalNodePort = 5660;

int Checked(int resultOrNegatedErrno) {
  if (resultOrNegatedErrno >= 0) return resultOrNegatedErrno;
  throw std::system_error(-resultOrNegatedErrno, std::generic_category(), "cannot listen");
}

void Listen(RpcServer& server, Cluster& cluster) {
  const Options& options = cluster.options;
  std::vector<uint16_t> ports(
      options.remote ? 1 : std::min<size_t>(options.fileServers, Acceptor::MaxPorts));
  server.InitWhiteList("127.0.0.0/8");
  for (uint16_t& port : ports) {
    const bool fixed = options.localNode && &port == &ports.front();
    port = Checked(server.ListenOn(fixed ? kLocalNodePort : 0, /*isWellKnownServer=*/false));
  }
  cluster.PlaceMachines(ports);
  Checked(server.StartAccepting());
}

void RunRpcThread(Cluster& cluster, std::promise<void> started) {
  Switchboard shared{cluster};
  Program radi(ProgramId::RADIServer, /*ofRadis=*/true, shared);
  AddRadiProcedures(radi.service());
  Program fileServer(ProgramId::FileServer, /*ofRadis=*/false, shared);
  for (const auto add : {AddNamespaceProcedures, AddAttributeProcedures, AddDataProcedures,
                         AddVolumeProcedures, AddKvStoreProcedures}) {
    add(fileServer.service());
  }
  Program tableServer(ProgramId::DBServer, /*ofRadis=*/false, shared);
  tables::AddTableProcedures(tableServer.service());
  Program streamServer(ProgramId::TovrinServer, /*ofRadis=*/false, shared);
  streams::AddStreamProcedures(streamServer.service());

  RpcServer server({.clusterName = cluster.options.name.c_str()});
  for (Program* program : {&radi, &fileServer, &tableServer, &streamServer}) {
    server.ExportProgram(program, GlobalDispatch::CpuQ_Rpc);
  }
  try {
    Listen(server, cluster);
    started.set_value();
    server.Run();
  } catch (const std::exception&) {
    started.set_exception(std::current_exception());
  }
  for (;;) pause();  // The workers still refer to this frame.
}

}  // namespace

void StartServing(Cluster& cluster) {
  std::promise<void> started;
  std::future<void> outcome = started.get_future();
  std::thread(RunRpcThread, std::ref(cluster), std::move(started)).detach();
  outcome.get();
}

}  // namespace vesk::fs::standin
