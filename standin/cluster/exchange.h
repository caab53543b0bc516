#pragma once

#include <sys/uio.h>

#include <memory>

#include "rpc/rpc_work_area.h"
#include "standin/cluster/service.h"
#include "standin/cluster/workers.h"

namespace vesk::fs::standin {

// Takes one call from its arrival to its answer, past the fault that strikes it. No step blocks:
// each hands the exchange on to the next, and the last one deletes it.
class Exchange {
 public:
  // On the RPC thread. `service` is null when the addressed server does not run the program.
  static void Start(Cluster& cluster, Workers& workers, const Destination& destination,
                    const Service* service, RpcBinding* binding, RpcCallContext* context);

 private:
  using Step = void (Exchange::*)();

  Exchange(Cluster& cluster, Workers& workers, RpcBinding* binding, RpcCallContext* context)
      : call_(cluster), workers_(workers), binding_(binding), context_(context) {}

  void ReadData();
  void Admit();
  void Dispatch();
  void Execute();
  void Deliver();

  // Takes `step` later, unless the server has stopped by then.
  void WhenReleased(Step step);
  void Resume(Step step);

  // The three ends.
  void Reply();
  void Reject();
  void Disconnect();

  void RecordOutcome(int status);
  Fault::Kind faultKind() const { return fault_ ? fault_->kind : Fault::kNone; }
  static void Delete(void* exchange, int err);

  Call call_;
  Workers& workers_;
  RpcBinding* const binding_;
  RpcCallContext* const context_;
  const Service::Procedure* procedure_ = nullptr;
  Fault* fault_ = nullptr;
  std::shared_ptr<Record> record_;
  iovec data_ = {};
  RpcWorkArea workArea_;
};

}  // namespace vesk::fs::standin
