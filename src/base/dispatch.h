// The event queues that run the library's asynchronous work.
//
// A process has a fixed grid of queues, by instance and queue id. A thread takes the identity of
// one with SetMyCpuQid and is from then on its only dispatcher. Any thread may post to any queue;
// posting never fails, blocks or allocates, and one poster's callbacks run in order.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk::fs {

inline constexpr int MAX_INSTANCES = 32;
inline constexpr int MAX_RPC_THREADS_PER_INSTANCE = 4;

// How every asynchronous operation ends.
using CallbackFunc = void(void* arg, int err);

// Where a work area was queued, for whoever reads a core file.
struct WADebugInfo {
  uint32_t stackValid : 1 = 0;     // `lineno` and `fileName` are set.
  uint32_t lockInfoValid : 1 = 0;  // `lockOwner` is set.
  int32_t lineno = 0;
  const char* fileName = nullptr;
  void* lockOwner = nullptr;
};

// The place of the call that takes one as a default argument.
struct CallSite {
  explicit CallSite(const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : file(file), line(line) {}

  const char* file;
  int line;
};

// A queued callback. The poster owns it, keeps it alive until the callback starts and does not post
// it again before then; the callback itself may post, reuse or free it.
struct GlobalDispatchWA {
  WADebugInfo dbgInfo;
  WADebugInfo childDbgInfo;
  GlobalDispatchWA* next = nullptr;
  CallbackFunc* cb = nullptr;
  void* arg = nullptr;
  int32_t err = 0;
  uint16_t iid = 0;  // The instance whose queue runs it.
  uint16_t qid = 0;  // The poster's queue.
  uint64_t dispatchId = 0;
  uint64_t dispatchTime = 0;   // Timers: when it is due, in wall-clock milliseconds.
  uint64_t dispatchAfter = 0;  // Timers: the delay it was armed with.
};

// Wakes the dispatcher of an RPC queue, which sleeps in a poll call of its own.
class QueueWaker {
 public:
  // Called on any thread.
  virtual void Poke() = 0;

 protected:
  ~QueueWaker() = default;
};

class GlobalDispatch {
 public:
  // Queue 0 is the identity of every thread that is no dispatcher.
  enum CpuQid : uint32_t {
    CpuQ_Min = 1,
    CpuQ_Rpc = 1,
    CpuQ_IOMgr1 = 2,
    CpuQ_FS = 3,
    CpuQ_IOMgr = 4,
    CpuQ_DBMain = 5,
    CpuQ_DBHelper1 = 6,
    CpuQ_DBHelper2 = 7,
    CpuQ_DBHelper3 = 8,
    CpuQ_DBFlush1 = 9,
    CpuQ_DBFlush2 = 10,
    CpuQ_DBFlush3 = 11,
    CpuQ_DBFlush4 = 12,
    CpuQ_DBFlush5 = 13,
    CpuQ_DBFlush6 = 14,
    CpuQ_DBFlushMax = 14,
    CpuQ_Compress1 = 15,
    CpuQ_Compress2 = 16,
    CpuQ_Compress3 = 17,
    CpuQ_CompressMax = 17,
    CpuQ_SysCalls = 18,
    CpuQ_SysCalls1 = 19,
    CpuQ_SysCalls2 = 20,
    CpuQ_SysCallsMAX = 20,
    CpuQ_ExtInstance = 21,  // Never served: the source of a post from another instance.
    CpuQ_Rpc1 = 22,
    CpuQ_Rpc2 = 23,
    CpuQ_Rpc3 = 24,
    CpuQ_Max = 25,
  };
  static constexpr uint64_t CpuQidMask = 0xffff;

  // Identity.

  static void SetMyCpuQid(uint32_t qid, int iid);
  static CpuQid GetMyCpuQid();
  static int GetMyInstanceId();
  // The dispatch id of the callback that the thread is running.
  static uint64_t GetMyDispatchId();

  // The queue of RPC server 0 to 3, and the reverse.
  static CpuQid GetRPCQid(int serverId);
  static bool IsRPCThread(uint32_t qid, int* serverId = nullptr);

  // Names who is poked when work arrives on an idle RPC queue, and when the clock is moved. The
  // waker stays valid while anybody may post there; null removes it.
  static void SetRpcWaker(int iid, int serverId, QueueWaker* waker);

  // Posting. The results are the source queue id.

  // To queue `qid` of the caller's instance.
  static CpuQid ExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                          GlobalDispatchWA* wa, CallSite site = CallSite());
  // To queue `qid` of instance `toIid`.
  static CpuQid ExecuteAt(int fromIid, int toIid, uint32_t qid, CallbackFunc* cb, void* arg,
                          int err, uint64_t dispatchId, GlobalDispatchWA* wa,
                          CallSite site = CallSite());
  // To the caller's own queue.
  static void Execute(CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                      GlobalDispatchWA* wa, CallSite site = CallSite());
  // First stores the caller's queue in `*srcQid`, so that the completion can return there.
  static CpuQid SaveCpuQidAndExecuteAt(uint16_t qid, uint16_t* srcQid, CallbackFunc* cb, void* arg,
                                       int err, uint64_t dispatchId, GlobalDispatchWA* wa);
  // Work areas that the caller has filled in and linked through `next`.
  static void ExecuteBatch(uint32_t qid, GlobalDispatchWA* first, GlobalDispatchWA* last);

  // Timers. Only a dispatcher arms them, on its own queue; they cannot be cancelled.

  // Timers that are due at the same time run in the order they were armed.
  static void AddTimed(uint64_t afterMillis, CallbackFunc* cb, void* arg, int err,
                       uint64_t dispatchId, GlobalDispatchWA* wa, CallSite site = CallSite());
  // Arms each timer of a list again, with its own delay counted from now.
  static void AddThreadListWithCurTime(GlobalDispatchWA* list);
  // False when there is no timer; else the time until the first, at least a millisecond.
  static bool TimeTillFirstEvent(timeval* sleep, timeval* now = nullptr);
  // The time of day in milliseconds, and the same reading in `*now`.
  static uint64_t CurrentTimeMillis(timeval* now = nullptr);

  // Dispatching, by the queue's own thread.

  // On an RPC queue, runs one pass of at most 31 callbacks and tells whether more are pending. On
  // any other, runs until the queue is idle and returns false, or with `forever` never returns.
  static bool Dispatch(bool forever);
  // Says that the caller is awake and will call Dispatch, so posters need not wake it.
  static void MarkInDispatch();

  // The last eight callbacks started on a queue of the caller's instance, oldest first; at most
  // `capacity` of them. Returns the count.
  static int GetDispatchHistory(uint32_t qid, CallbackFunc** history, int capacity);
};

// A thread's identity is `instance << 32 | queue id`. A host program that keeps it under a thread
// key of its own points this at the key before any thread takes an identity; null is the library's
// own storage.
extern std::atomic<pthread_key_t*> CpuQKey;

// What SetMyCpuQid records of each dispatcher, for inspection from outside.
template <typename T>
using PerDispatchQueue = std::atomic<T>[MAX_INSTANCES][GlobalDispatch::CpuQ_Max];
extern PerDispatchQueue<pthread_t> g_PthreadId;
extern PerDispatchQueue<int32_t> g_OsThreadid;
extern PerDispatchQueue<uint64_t> g_stackBaseAddr;
extern std::atomic<size_t> g_stackSizeDispatchLimit;

}  // namespace vesk::fs
