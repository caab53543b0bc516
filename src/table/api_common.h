// The row API's common layer: the one way every binding (the C API, the Java bindings, the JSON
// document operations) puts, deletes, gets, scans, increments and appends rows of a table. The
// bindings hand their rows in through the interfaces of row_interfaces.h.
//
// apiCommonGet, and puts that flush and block, wait for write-queue jobs: never call them from a
// write-queue thread (a row's callback runs on one). From a row callback of the table, every call
// here that would wait for the table's flushes (a flush, a put that waits for its flush, and a
// get, increment, append, conditional update or scan step that flushes first) returns EDEADLK at
// once; the scan ends with it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/identity.h"
#include "client/jni_types.h"
#include "dbserver.pb.h"
#include "table/row_interfaces.h"
#include "table/tablet_entry.h"

namespace vesk::fs {

class Inode;
class Scanner;
class TulmClient;

// ---- Puts and deletes ----

// Hands the rows to the table's put buffers, one by one or, with `isRowMut`, as one mutation of
// the first row's key. `shouldFlush` then flushes the buffers that took them, and `shouldBlock`
// waits for that flush. Returns 0; EBUSY, with no row put, when a row is already in a call (in a
// buffer still, or twice in this one: see ApiCommonPut::enterCall), which is left to that call;
// EDEADLK, with no row put, for a put that waits from a row callback of the table;
// the error of the first row refused (the rows after it are not looked at); 7 for a mutation of
// 2147483647 bytes or more; or the flush's error. Rows that reach no buffer get back the reference
// they hold, and are deleted when they ask to be. A row leaves its call just before its outcome
// is told.
int apiCommonPutOrDelete(std::vector<ApiCommonPut*>& veskPuts, Inode* inode, TulmClient* tulmClient,
                         bool shouldFlush, bool shouldBlock, bool isRowMut);

// ---- Batched gets ----

// The completion state of one apiCommonGet call.
class BatchedGetState {
 public:
  // A new arena, on the call's list.
  Arena* getNewArena() EXCLUDES(mtx);
  void addOp(struct BatchedGetOp* op) EXCLUDES(mtx);
  void incrOutstandingGets() EXCLUDES(mtx);
  void decrOutstandingGets() EXCLUDES(mtx);
  void waitForOutstandingGetsToComplete() EXCLUDES(mtx);
  void setUpdateSchema() { updateSchema = true; }
  bool shouldUpdateSchema() const { return updateSchema; }
  // The first error wins; later ones are the same call failing on other batches.
  void setError(int err) {
    int none = 0;
    error.compare_exchange_strong(none, err);
  }
  int getError() const { return error.load(); }
  Arena* getArenaListHead() EXCLUDES(mtx) {
    MutexLock lock(mtx);
    return arenaList;
  }
  // Every op of the call, for it to destroy at its end.
  struct BatchedGetOp* takeOps() EXCLUDES(mtx);

  bool isJson = false;  // Of the table, asked once for the call.
  // The caller's identity, which the batches on other threads carry too.
  std::optional<currentUserInfo> callerIdentity = SaveThreadLocalUserInfo();
  const std::thread::id callerThread = std::this_thread::get_id();

 private:
  Mutex mtx;
  CondVar cv;
  uint64_t totalOutstandingGets GUARDED_BY(mtx) = 0;
  std::atomic<bool> updateSchema = false;
  std::atomic<int> error = 0;
  struct BatchedGetOp* opsList GUARDED_BY(mtx) = nullptr;
  Arena* arenaList GUARDED_BY(mtx) = nullptr;
};

// One get call to one tablet, of up to kMaxRows rows.
struct BatchedGetOp {
  static constexpr int kMaxRows = 100;

  BatchedGetOp(TulmClient* client, Inode* inode, std::vector<ApiCommonGet*>* gets,
               BatchedGetState* state);
  BatchedGetOp(const BatchedGetOp&) = delete;
  BatchedGetOp& operator=(const BatchedGetOp&) = delete;

  // Debugging aid: the caller's indexes of the rows, at info level.
  void printGetIdxs() const;

  std::vector<int> getIdxs;  // For each request row, its get's index in the caller's list.
  GetRequest getReq;
  GetResponse getResp;
  TabletEntry tablet;
  iovec iov = {};  // The reply's row data, in `allocator`.
  BatchedGetState* batchedGetState;
  Inode* inode;
  TulmClient* tulmClient;
  Arena* allocator;  // On the state's list, which frees it.
  std::vector<ApiCommonGet*>* veskGets;
  BatchedGetOp* onext = nullptr;
};

// The whole received data of a batch, into which its rows' offsets count.
StringRef BatchedGetReplyData(const BatchedGetOp* op);
// The bytes of a fetched row in `data`, its batch's reply; none when the row's offset and family
// lengths, which come from the server, reach outside the reply.
std::optional<StringRef> RowInReply(StringRef data, const GetResponse_Row& row);

// Reads the rows in batches of at most 100 keys of one tablet, the first batch on this thread and
// the others at once on write-queue threads, and hands each row to its get's setResult. Once the
// rows are read, also when a setResult then fails, the first get owns the reply arenas
// (setAllocator) until apiCommonFreeArenas; when a read fails they are freed here. `shouldFlush`
// first writes the buffered puts of each key's range. Returns 0; EBUSY, with nothing read, when a
// get is in another read (or twice in this one: see ApiCommonGet::enterCall); the error of a call
// or a lookup;
// or a row's failure negated (-2, -22, -27, -status); 11 for a 22 on a document table.
int apiCommonGet(std::vector<ApiCommonGet*>& veskGets, bool shouldFlush, Inode* inode,
                 TulmClient* tulmClient, Arena* userArena);
// A batch's routine: sends the batch, and the batches that its rows' moves and overflows need.
void BatchedGetCB(JNIEnv* env, void* arg, int e);
// Frees a chain of arenas handed out by apiCommonGet.
void apiCommonFreeArenas(Arena* head);

// ---- Scans ----

// A new, initialised scanner, which the caller ends with Close and deletes. Errors of the scan
// come from the first apiCommonScanNext.
Scanner* apiCommonGetScanner(ApiCommonScan* veskScan, Inode* inode, TulmClient* tulmClient);
// Fetches up to as many rows as there are results, and decodes row r into result r; `*retRows`
// tells how many rows were fetched. 0 or an error; 11 for a ±22 on a document table.
int apiCommonScanNext(std::vector<ApiCommonResult*>& veskResults, Inode* inode, Scanner* scanner,
                      int* retRows);

// ---- Increments and appends ----

// One call to the tablet of the row, followed wherever the row moves. 0 or an error.
int apiCommonIncrement(ApiCommonIncrement* veskInc, Inode* inode, TulmClient* tulmClient,
                       bool shouldFlush);
// The row must be of type 0. `needResult` asks for the new values of the cells.
int apiCommonAppend(ApiCommonPut* veskPut, Inode* inode, TulmClient* tulmClient, bool shouldFlush,
                    bool needResult);

// ---- Administration ----

// The table at `path`, or null with `*err` set; `*trailPath` (a new[] string, may be null)
// receives the rest of a path that leads into another cluster.
Inode* apiCommonOpenTable(TulmClient* tulmClient, const char* path, char** trailPath, int* err);
int apiCommonGetFamilyId(TulmClient* tulmClient, Inode* inode, const char* cfName, int* id);
// A new[] copy of the family's name, or null.
char* apiCommonGetFamilyName(TulmClient* tulmClient, Inode* inode, int id);
// Writes the table's buffered rows and waits; 5, once and without flushing, after a background
// flush of the table failed.
int apiCommonFlushPuts(TulmClient* tulmClient, Inode* inode);
// The bound of the worker pools' queues.
uint32_t getMaxThreadPoolQueueSize();

}  // namespace vesk::fs
