// The start of the transport, and the threads that serve its programs.

#include <jni.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "base/forked_child.h"
#include "base/thread.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_thr.h"
#include "rpc/rpc_thr_work_area.h"

namespace vesk::fs {
namespace {

// Null until ServerThread has constructed the server, hence the checks in the functions that may
// run earlier.
RpcServer* MainServer() { return RpcServer::Find(0, 0); }

// The calls that wait for a thread to fetch them, oldest first.
constinit Mutex dispMtx;
constinit CondVar dispCond;
constinit IntrusiveList<RpcThrWorkArea> dispCalls GUARDED_BY(dispMtx);

// Runs as a program's `dispatchFunc_` and only queues the call. The queue owns the work area from
// release() until FetchNewCall wraps it again. Without the release it would also go back to the
// free list, which uses the same link.
void Dispatch(RpcBinding* binding, RpcCallContext* ctx) {
  RpcThrWorkArea::Ptr wa = RpcThrWorkArea::AllocateWorkArea(binding);
  wa->incomingCall = ctx;
  {
    MutexLock lock(dispMtx);
    dispCalls.PushBack(wa.release());
  }
  dispCond.Signal();
}

RpcThrWorkArea::Ptr FetchNewCall() {
  MutexLock lock(dispMtx);
  while (dispCalls.empty()) dispCond.Wait(dispMtx);
  return RpcThrWorkArea::Ptr(dispCalls.PopFront());
}

[[noreturn]] void DispatchThread(JavaVM* jvm) {
  void* env = nullptr;
  // Attached as a daemon, the thread does not hold up the JVM's exit. A failed attach ends the
  // process.
  if (jvm && jvm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) std::exit(EXIT_FAILURE);
  for (;;) {
    // The programs exported through RpcThr share one queue, so this thread may get a call for any
    // of them, and competes with other users of JavaFetchNewCall.
    const IncomingCall call = RpcThr::JavaFetchNewCall();
    RpcProgram* program = call.context->program;
    if (env) {
      program->RequestArrived(env, call.binding, call.context, call.procedureId, call.message);
    } else {
      program->RequestArrived(call.binding, call.context, call.procedureId, call.message);
    }
  }
}

// What the starting thread asks of the new RPC thread, and the answer that it waits for.
struct StartupArg {
  // Signals under the lock, unlike RpcThrWorkArea::Wakeup: the waiter cannot return and destroy
  // this object before the lock is released, so `c` still exists when it is signalled.
  void Report(int result) {
    MutexLock lock(m);
    createdPort = result;
    c.Signal();
  }

  int AwaitReport() {
    MutexLock lock(m);
    while (!createdPort) c.Wait(m);
    return *createdPort;
  }

  uint16_t listenPort = 0;
  const char* clusterName = nullptr;
  int numThreads = 0;
  JavaVM* jvm = nullptr;
  std::span<const int> progIds;
  std::span<RpcProgram* const> programs;
  bool populateHostNames = false;

  Mutex m;
  CondVar c;
  std::optional<int> createdPort GUARDED_BY(m);  // Or a negative errno.
};

// Returns the port or a negative errno.
int OpenForCalls(RpcServer& server, const StartupArg& arg) {
  // The order matters: the port is opened first, then the threads start, and connections are
  // accepted last, so that calls find threads to serve them.
  const int port = server.ListenOn(arg.listenPort, /*isWellKnownServer=*/false);
  if (port <= 0) return port;
  for (int i = 0; i < arg.numThreads; ++i) {
    // `jvm` is copied because the threads outlive `arg`.
    if (int err = StartDetachedThread("vesk-dispatch", [jvm = arg.jvm] { DispatchThread(jvm); })) {
      return -err;
    }
  }
  if (int err = server.StartAccepting()) return err;
  return port;
}

void ServerThread(StartupArg* arg) {
  // The server is given pointers to these programs, so they are declared before it and destroyed
  // after it.
  std::deque<RpcProgram> plainPrograms(arg->progIds.begin(), arg->progIds.end());
  RpcServer server({.clusterName = arg->clusterName, .populateHostNames = arg->populateHostNames});
  // Needs the constructed server, which ExportProgram looks up, and comes before OpenForCalls so
  // that no call arrives ahead of its program.
  for (RpcProgram& program : plainPrograms) RpcThr::ExportProgram(&program);
  for (RpcProgram* program : arg->programs) RpcThr::ExportProgram(program);

  const int port = OpenForCalls(server, *arg);
  arg->Report(port);  // `arg` is gone after this.
  if (port > 0) server.Run();
}

constinit Mutex startMutex;
constinit bool isInitialized GUARDED_BY(startMutex) = false;

int InternalInitialize(StartupArg arg) {
  // Held through the whole start, so a concurrent Initialize waits, and then either finds the
  // transport running or makes its own attempt.
  MutexLock lock(startMutex);
  if (isInitialized) return arg.listenPort;

  std::thread thread;
  if (int err = StartThread("vesk-rpc", [&arg] { ServerThread(&arg); }, &thread)) return -err;
  const int port = arg.AwaitReport();
  if (port <= 0) {
    // After a failed start ServerThread returns and destroys its server. The join waits for that,
    // so that a new attempt does not meet the old server.
    thread.join();
    return port;
  }
  thread.detach();
  MainServer()->Poke();  // Opens the wake-up connection.
  WatchForFork();
  isInitialized = true;
  return port;
}

}  // namespace

int RpcThr::Initialize(uint16_t port, const char* clusterName, int numThreads, void* jvm,
                       bool populateHostNames) {
  return InternalInitialize({.listenPort = port,
                             .clusterName = clusterName,
                             .numThreads = numThreads,
                             .jvm = static_cast<JavaVM*>(jvm),
                             .populateHostNames = populateHostNames});
}

int RpcThr::Initialize(uint16_t port, const char* clusterName, int numThreads,
                       std::span<const int> progIds, bool populateHostNames) {
  return InternalInitialize({.listenPort = port,
                             .clusterName = clusterName,
                             .numThreads = numThreads,
                             .progIds = progIds,
                             .populateHostNames = populateHostNames});
}

int RpcThr::Initialize(uint16_t port, const char* clusterName, int numThreads,
                       std::span<RpcProgram* const> programs) {
  return InternalInitialize({.listenPort = port,
                             .clusterName = clusterName,
                             .numThreads = numThreads,
                             .programs = programs});
}

bool RpcThr::ExportProgram(RpcProgram* program) {
  RpcServer* server = MainServer();
  if (!server) return false;
  // Set before the server learns of the program, so that its first call already goes to Dispatch.
  program->dispatchFunc_ = Dispatch;
  return server->ExportProgram(program, GlobalDispatch::CpuQ_Rpc);
}

IncomingCall RpcThr::JavaFetchNewCall() {
  const RpcThrWorkArea::Ptr wa = FetchNewCall();
  RpcCallContext* ctx = wa->incomingCall;
  // The work area goes back to the pool on return. The result keeps the binding and the context,
  // and `message` points into the context.
  return {.binding = wa->binding,
          .context = ctx,
          .programId = static_cast<uint16_t>(ctx->program->programId_),
          .procedureId = ctx->procedureId,
          .message = ctx->decryptedMsg};
}

int RpcThr::GetLocalIpAddresses(std::span<uint32_t> ips) {
  const RpcServer* server = MainServer();
  return server ? server->GetLocalIpAddresses(ips) : 0;
}

std::vector<std::string> RpcThr::GetLocalHostnames() {
  const RpcServer* server = MainServer();
  return server ? server->addresses().hostnames() : std::vector<std::string>();
}

}  // namespace vesk::fs
