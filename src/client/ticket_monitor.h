#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/stop_signal.h"

namespace vesk::fs {

// A client's thread that looks at the user's ticket file every 30 seconds. When the file has been
// replaced, the client takes its identity from the new ticket, and the RPC thread shows that ticket
// to every server.
class TicketMonitor {
 public:
  // Both functions run on the monitor's thread. The second returns 0 or an error code.
  TicketMonitor(std::function<bool()> isTicketReplaced, std::function<int()> updateCredentials);
  TicketMonitor(const TicketMonitor&) = delete;
  TicketMonitor& operator=(const TicketMonitor&) = delete;
  // Ends the thread at once. A refresh that is under way goes on by itself.
  ~TicketMonitor();

 private:
  void ClientMonitorThread();
  void InitTicketRefresh();

  const std::function<bool()> isTicketReplaced_;
  const std::function<int()> updateCredentials_;
  // Shared with the refresh, which may outlive the monitor.
  const std::shared_ptr<std::atomic<bool>> ticketRefreshInProgress_ =
      std::make_shared<std::atomic<bool>>(false);
  StopSignal stop_;
  std::thread monitorThread_;
};

}  // namespace vesk::fs
