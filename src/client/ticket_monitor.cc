/*
 * Watches for a replaced ticket on a thread of its own and has the RPC thread refresh the
 * bindings. A shared flag, set before a refresh is posted and cleared by its callback, keeps a
 * second one from starting meanwhile.
 */
#include "client/ticket_monitor.h"

#include <utility>

#include "base/dispatch.h"
#include "base/errors.h"
#include "base/thread.h"
#include "rpc/rpc_binding.h"
#include "rpc/ticket_refresh.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr auto kCheckPeriod = 30s;

// Belongs to the RPC thread from when it is posted.
struct TicketRefresh : UpdateAllBindingWA {
  std::shared_ptr<std::atomic<bool>> inProgress;
};

// A binding that could not be refreshed authenticates again when it next connects.
void RefreshTicketCB(void* arg, int /*err*/) {
  const std::unique_ptr<TicketRefresh> refresh(
      static_cast<TicketRefresh*>(static_cast<UpdateAllBindingWA*>(arg)));
  *refresh->inProgress = false;
}

}  // namespace

TicketMonitor::TicketMonitor(std::function<bool()> isTicketReplaced,
                             std::function<int()> updateCredentials)
    : isTicketReplaced_(std::move(isTicketReplaced)),
      updateCredentials_(std::move(updateCredentials)) {
  if (int err = StartThread("vesk-tickets", [this] { ClientMonitorThread(); }, &monitorThread_)) {
    TRACE(Client, Err, "StartMonitorThread : Monitor thread start failed %s (%d)",
          SystemErrorText(err), err);
  }
}

TicketMonitor::~TicketMonitor() {
  stop_.Stop();
  // Not joinable when the thread failed to start, which the constructor only traces.
  if (monitorThread_.joinable()) monitorThread_.join();
}

void TicketMonitor::ClientMonitorThread() {
  // The first look comes at once, before any sleep.
  do {
    if (!*ticketRefreshInProgress_ && isTicketReplaced_()) InitTicketRefresh();
  } while (stop_.SleepFor(kCheckPeriod));
}

void TicketMonitor::InitTicketRefresh() {
  // On failure the flag is still clear, so the next round can try again.
  if (int err = updateCredentials_()) {
    TRACE(Client, Err, "Failed to read credential from new ticket err %d", err);
    return;
  }
  *ticketRefreshInProgress_ = true;
  auto* refresh = new TicketRefresh();
  refresh->cb = RefreshTicketCB;
  refresh->inProgress = ticketRefreshInProgress_;
  // The callback deletes `refresh`, perhaps before this call returns, so nothing may touch it
  // afterwards. It is passed as its base class, the type that RefreshTicketCB casts back from.
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, RpcBinding::RefreshTicketOnAllBinding,
                            static_cast<UpdateAllBindingWA*>(refresh), 0, 0, &refresh->globalWA);
}

}  // namespace vesk::fs
