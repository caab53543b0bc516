// A scan of a range of rows, read in batches: the first next opens the table and the table
// scanner on the caller's thread; each batch, and the destroy, runs on a worker of the normal pool
// and calls back from there.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "api/hbase/op_handle.h"
#include "table/c_row_reads.h"
#include "vesk_hb.h"

namespace vesk::fs {
class ApiCommonResult;
class Scanner;
}  // namespace vesk::fs

namespace vesk::db {

using fs::VeskCScan;

// No lock: one next or destroy is outstanding at a time, claimed through `outstanding`, and a
// program calls them for one scanner from one thread at a time; the pool hands the handle from the
// caller to the worker and back.
class VeskDBScanHandle final : public VeskDBOpHandle {
 public:
  explicit VeskDBScanHandle(VeskDBClientHandle* client);
  // Frees the scan and the table scanner, which is closed before.
  ~VeskDBScanHandle() override;

  // Queues the next batch: 0, or the error that the caller calls back with, on its thread, once it
  // has left the gate (a callback may destroy the scanner).
  int32_t next(hb_scanner_cb cb, void* context);
  // The destroy claims the scanner, keeping `cb` and `context` for its callback: false, traced,
  // while a next or a destroy is out. Once the registry has forgotten the scanner, queueDestroy
  // has a worker destroy it, or destroys it on this thread when the pool's queue is full.
  bool claimDestroy(hb_scanner_destroy_cb cb, void* context);
  void queueDestroy();

  void doWork() override;
  // Closes the table scanner, lets the table go, calls the destroy callback (if any) with `err`
  // and deletes the handle.
  void destroy(int32_t err);

  // Whether the setters must refuse, having traced it.
  bool refuseIfStarted() const;

  std::unique_ptr<VeskCScan> veskScan = std::make_unique<VeskCScan>();
  fs::Scanner* scanner = nullptr;
  hb_scanner_cb scanNextCb = nullptr;
  hb_scanner_destroy_cb scanDestroyCb = nullptr;
  void* userContext = nullptr;
  bool scanStarted = false;
  bool rowsHandedOut = false;  // A batch with rows has called back.

 private:
  // Takes the table entry and makes the table scanner: 0 or an error, traced.
  int32_t open();
  // One batch, handed to the next's callback.
  void scanNext();
  // Fills `sinks` with the next rows: 0 or an error, traced.
  int nextRows(std::vector<fs::ApiCommonResult*>& sinks, int* filled);
  // Lets the table scanner and the table entry go, so that the next open starts afresh.
  void closeTableScan();
  // Clears the outstanding next; the caller touches the scanner no more.
  void endOutstandingNext();

  // Set while a next or a destroy (which may have no callback) is outstanding. The caller may ask
  // for a destroy while a batch is finishing on a worker, so this is the one field both threads
  // read; the worker clears it only when it touches the scanner no more.
  std::atomic<bool> outstanding = false;
};

}  // namespace vesk::db
