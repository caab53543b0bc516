#pragma once

#include <sys/uio.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/rpc_work_area.h"
#include "standin/cluster/connection_gate.h"
#include "standin/cluster/service.h"
#include "standin/cluster/workers.h"

namespace vesk::fs::standin {

// What the exchanges of a process share.
struct Switchboard {
  static constexpr int kWorkers = 4;

  Cluster& cluster;
  Workers workers{kWorkers};
  ConnectionGate gate = {};
  // The connections whose calls wait behind one held by `hold-line`, with the steps that go on
  // with the waiting calls once it is let go.
  std::mutex linesMutex;
  std::map<const RpcBinding*, std::vector<std::function<void()>>> heldLines;
};

// Takes one call from its arrival to its answer, past the fault that strikes it. No step blocks:
// each hands the exchange on to the next, and the last one deletes it.
class Exchange {
 public:
  // On the RPC thread. `service` is null when the addressed server does not run the program.
  static void Start(Switchboard& shared, const Destination& destination, const Service* service,
                    RpcBinding* binding, RpcCallContext* context);

 private:
  using Step = void (Exchange::*)();

  Exchange(Switchboard& shared, RpcBinding* binding, RpcCallContext* context)
      : call_(shared.cluster), shared_(shared), binding_(binding), context_(context) {}
  ~Exchange();

  void ReadData();
  void Admit();
  // Whether the call waits behind one that holds its connection's line; it is admitted in turn.
  bool WaitsInLine();
  void AdmitInTurn();
  void ReleaseLine();
  // Takes `whenOpen` while the call's connection is still open, `whenGone` once it is not.
  void AskConnection(Step whenOpen, Step whenGone);
  void DispatchIfWanted();
  void Dispatch();
  void Execute();
  void Deliver();

  // Takes `step` later, unless the server has stopped by then.
  void WhenReleased(Step step);
  void Resume(Step step);
  // A call that a procedure held (a long poll) goes on only while its connection is the one it
  // came on: once that has closed, the client has taken the call for lost, and a server that
  // reads its calls from a connection forgets those of a connection that is gone.
  void DispatchAfterWait();

  // The three ends.
  void Reply();
  void Reject();
  void Disconnect();
  // Answers nothing: the client has gone.
  void Forget();

  void RecordOutcome(int status);
  Fault::Kind faultKind() const { return fault_ ? fault_->kind : Fault::kNone; }
  static void Delete(void* exchange, int err);

  Call call_;
  Switchboard& shared_;
  RpcBinding* const binding_;
  RpcCallContext* const context_;
  const Service::Procedure* procedure_ = nullptr;
  bool heldAtWork_ = false;  // Held by a fault, and counted at work in the connection's gate.
  bool holdsLine_ = false;   // Later calls of its connection wait behind it.
  bool inTurn_ = false;      // It has waited in line.
  Step whenOpen_ = nullptr;
  Step whenGone_ = nullptr;
  Fault* fault_ = nullptr;
  std::shared_ptr<Record> record_;
  iovec data_ = {};
  RpcWorkArea workArea_;
};

}  // namespace vesk::fs::standin
