/*
 * Refreshes the tickets of all bindings on the Rpc queue and turns the callback's result into a
 * future.
 */
#include "secure_fixture.h"

#include "rpc/ticket_refresh.h"

namespace vesk::fs::test {

std::future<int> SecureTest::RefreshTickets() {
  struct Refresh : UpdateAllBindingWA {
    std::promise<int> result;
  };
  auto* refresh = new Refresh;
  refresh->cb = [](void* arg, int err) {
    std::unique_ptr<Refresh>(static_cast<Refresh*>(arg))->result.set_value(err);
  };
  // Taken before the work is queued, since the callback deletes refresh.
  std::future<int> result = refresh->result.get_future();
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, RpcBinding::RefreshTicketOnAllBinding,
                            refresh, 0, 0, &refresh->globalWA);
  return result;
}

}  // namespace vesk::fs::test
