// A read of one row, sent asynchronously: the read and its callback run on a worker of the normal
// pool, which hands the row to the callback as a result handle.
#pragma once

#include <atomic>
#include <memory>

#include "api/hbase/op_handle.h"
#include "table/c_row_reads.h"
#include "vesk_hb.h"

namespace vesk::db {

using fs::VeskCGet;

// No lock: a get is changed or sent by one thread at a time, and not while a send is outstanding,
// which `inFlight` refuses.
class VeskDBGetHandle final : public VeskDBOpHandle {
 public:
  VeskDBGetHandle(const byte_t* rk, size_t rkLen);

  // Queues the read: 0, with `*refusal` 0, or the reason that it cannot be queued in `*refusal`,
  // which the caller calls back with (GatedSend). EBUSY, with no callback, while an earlier send
  // has not called back, which that send does not notice.
  int32_t send(VeskDBClientHandle* client, hb_get_cb cb, void* context, int32_t* refusal);
  // True from a send until just before its callback, while a worker reads the get: the handle may
  // not be destroyed then.
  bool sending() const { return inFlight.load(std::memory_order_acquire); }
  void doWork() override;

  std::unique_ptr<VeskCGet> veskGet;
  hb_get_cb getSendCb = nullptr;
  void* userContext = nullptr;

 protected:
  void sendRefused() override { inFlight.store(false, std::memory_order_release); }

 private:
  // The read and the naming of its row's families: 0 or an error, and the result, if any.
  int32_t read(hb_result_t* result);

  // From a send until just before its callback: a second send would change the table entry,
  // callback and context under the worker that reads them.
  std::atomic<bool> inFlight = false;
};

}  // namespace vesk::db
