/*
 * Hands callbacks, packed as work items, to a grid of queues indexed by instance and queue id. A
 * thread first claims its place with SetMyCpuQid; its identity word then tells the other calls
 * which queue it dispatches, where its timers go and what source its posted items carry. The
 * ExecuteAt family fills an item and adds it through Post, while AddTimed makes it a timer on the
 * caller's own queue. An index outside the grid aborts.
 */
#include "base/dispatch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/check.h"
#include "base/clock_control.h"
#include "base/dispatch_queue.h"
#include "base/no_destructor.h"
#include "base/thread.h"

namespace vesk::fs {

constinit std::atomic<pthread_key_t*> CpuQKey = nullptr;
constinit PerDispatchQueue<pthread_t> g_PthreadId;
constinit PerDispatchQueue<int32_t> g_OsThreadid;
constinit PerDispatchQueue<uint64_t> g_stackBaseAddr;
constinit std::atomic<size_t> g_stackSizeDispatchLimit = 0;

namespace {

using CpuQid = GlobalDispatch::CpuQid;

// The index is the server id. Keep as many entries as MAX_RPC_THREADS_PER_INSTANCE, because
// missing ones would silently become queue id 0.
constexpr std::array<CpuQid, MAX_RPC_THREADS_PER_INSTANCE> kRpcQids = {
    GlobalDispatch::CpuQ_Rpc, GlobalDispatch::CpuQ_Rpc1, GlobalDispatch::CpuQ_Rpc2,
    GlobalDispatch::CpuQ_Rpc3};

constinit DispatchThreaded g_DispThr[MAX_INSTANCES][GlobalDispatch::CpuQ_Max];
// Instance in the upper 32 bits, queue id in the lower: instance 2, queue 5 is 0x200000005. Zero,
// the value before SetMyCpuQid, reads as instance 0, queue 0.
constinit thread_local uint64_t own_identity_word = 0;

struct Identity {
  int iid;
  CpuQid qid;
};

void CheckInGrid(int iid, uint32_t qid) {
  VESK_CHECK(iid >= 0 && iid < MAX_INSTANCES && qid < GlobalDispatch::CpuQ_Max);
}

DispatchThreaded& QueueOf(int iid, uint32_t qid) {
  CheckInGrid(iid, qid);
  return g_DispThr[iid][qid];
}

Identity MyIdentity() {
  // Once CpuQKey is set, the word stored under that key counts and the thread's own is ignored, so
  // the key has to be in place before threads call SetMyCpuQid.
  const pthread_key_t* key = CpuQKey;
  const uint64_t word =
      key ? reinterpret_cast<uint64_t>(pthread_getspecific(*key)) : own_identity_word;
  return {static_cast<int>(word >> 32), static_cast<CpuQid>(word & GlobalDispatch::CpuQidMask)};
}

DispatchThreaded& MyQueue() {
  const Identity me = MyIdentity();
  return QueueOf(me.iid, me.qid);
}

void Fill(GlobalDispatchWA* wa, CallbackFunc* cb, void* arg, int err, uint64_t dispatchId) {
  wa->cb = cb;
  wa->arg = arg;
  wa->err = err;
  wa->dispatchId = dispatchId;
}

void Stamp(GlobalDispatchWA* wa, CallSite site) {
  wa->dbgInfo.stackValid = 1;
  wa->dbgInfo.lockInfoValid = 0;
  wa->dbgInfo.fileName = site.file;
  wa->dbgInfo.lineno = site.line;
  wa->childDbgInfo.stackValid = 0;
}

// Posts to queue `qid` of the source's instance.
CpuQid Post(Identity source, uint32_t qid, DispatchList work) {
  // Only the head is given the source; the other items of a batch stay as they came.
  work.head->iid = source.iid;
  work.head->qid = source.qid;
  QueueOf(source.iid, qid).EventAdd(source.qid, qid, work);
  return source.qid;
}

size_t DefaultStackSize() {
  pthread_attr_t attributes;
  size_t size = 0;
  int s = pthread_attr_init(&attributes);
  if (s == 0) s = pthread_attr_getstacksize(&attributes, &size);
  VESK_CHECK(s == 0);
  pthread_attr_destroy(&attributes);
  return size;
}

// Their poll time-outs were worked out from the old time.
void PokeAllRpcQueues() {
  for (auto& instance : g_DispThr) {
    for (CpuQid qid : kRpcQids) instance[qid].PokeWaker();
  }
}

}  // namespace

void GlobalDispatch::SetMyCpuQid(uint32_t qid, int iid) {
  CheckInGrid(iid, qid);
  own_identity_word = static_cast<uint64_t>(iid) << 32 | qid;
  if (const pthread_key_t* key = CpuQKey) {
    pthread_setspecific(*key, reinterpret_cast<void*>(own_identity_word));
  }
  g_PthreadId[iid][qid] = pthread_self();
  g_OsThreadid[iid][qid] = static_cast<int32_t>(GetMyThreadId());
  g_stackSizeDispatchLimit = DefaultStackSize() * 3 / 4;
  // This call's own frame stands for the stack base, so what the callers have already used is not
  // counted. Call it early in the thread.
  g_stackBaseAddr[iid][qid] = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
}

CpuQid GlobalDispatch::GetMyCpuQid() { return MyIdentity().qid; }

int GlobalDispatch::GetMyInstanceId() { return MyIdentity().iid; }

uint64_t GlobalDispatch::GetMyDispatchId() { return MyQueue().dispatchId(); }

CpuQid GlobalDispatch::GetRPCQid(int serverId) {
  VESK_CHECK(serverId >= 0 && serverId < MAX_RPC_THREADS_PER_INSTANCE);
  return kRpcQids[serverId];
}

// The inverse of GetRPCQid. `serverId` may be null, and is left alone when the answer is false.
bool GlobalDispatch::IsRPCThread(uint32_t qid, int* serverId) {
  const auto found = std::ranges::find(kRpcQids, static_cast<CpuQid>(qid));
  if (found == kRpcQids.end()) return false;
  if (serverId) *serverId = static_cast<int>(found - kRpcQids.begin());
  return true;
}

void GlobalDispatch::SetRpcWaker(int iid, int serverId, QueueWaker* waker) {
  // Built by the first call, once even if threads race, and shared by all instances.
  static NoDestructor<ClockWatcher> watcher(PokeAllRpcQueues);
  QueueOf(iid, GetRPCQid(serverId)).SetWaker(waker);
}

CpuQid GlobalDispatch::ExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err,
                                 uint64_t dispatchId, GlobalDispatchWA* wa, CallSite site) {
  Fill(wa, cb, arg, err, dispatchId);
  Stamp(wa, site);
  return Post(MyIdentity(), qid, {wa, wa});
}

CpuQid GlobalDispatch::ExecuteAt(int fromIid, int toIid, uint32_t qid, CallbackFunc* cb, void* arg,
                                 int err, uint64_t dispatchId, GlobalDispatchWA* wa,
                                 CallSite site) {
  // This path posts within the calling thread's own instance, so `fromIid` must be that instance.
  if (fromIid == toIid) return ExecuteAt(qid, cb, arg, err, dispatchId, wa, site);
  Fill(wa, cb, arg, err, dispatchId);
  Stamp(wa, site);
  // The item goes to a queue of `toIid`, where the caller's own queue id would name the wrong
  // queue. CpuQ_ExtInstance is therefore both the recorded source and the result.
  return Post({toIid, CpuQ_ExtInstance}, qid, {wa, wa});
}

void GlobalDispatch::Execute(CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                             GlobalDispatchWA* wa, CallSite site) {
  ExecuteAt(GetMyCpuQid(), cb, arg, err, dispatchId, wa, site);
}

CpuQid GlobalDispatch::SaveCpuQidAndExecuteAt(uint16_t qid, uint16_t* srcQid, CallbackFunc* cb,
                                              void* arg, int err, uint64_t dispatchId,
                                              GlobalDispatchWA* wa) {
  // Read once for both uses. `*srcQid` is written before the post, so the callback finds it even
  // if it runs before this call returns.
  const Identity me = MyIdentity();
  *srcQid = me.qid;
  Fill(wa, cb, arg, err, dispatchId);
  return Post(me, qid, {wa, wa});
}

// The caller has already filled the items and linked them from `first` to `last`.
void GlobalDispatch::ExecuteBatch(uint32_t qid, GlobalDispatchWA* first, GlobalDispatchWA* last) {
  Post(MyIdentity(), qid, {first, last});
}

void GlobalDispatch::AddTimed(uint64_t afterMillis, CallbackFunc* cb, void* arg, int err,
                              uint64_t dispatchId, GlobalDispatchWA* wa, CallSite site) {
  const Identity me = MyIdentity();
  Fill(wa, cb, arg, err, dispatchId);
  Stamp(wa, site);
  wa->iid = me.iid;
  wa->qid = me.qid;
  // The delay is kept beside the due time so that AddThreadListWithCurTime can start it afresh:
  // 250 ms added at 10,000 is due at 10,250, and added again at 12,000 is due at 12,250.
  wa->dispatchAfter = afterMillis;
  wa->dispatchTime = WallMillis() + afterMillis;
  QueueOf(me.iid, me.qid).AddTimer(wa);
}

void GlobalDispatch::AddThreadListWithCurTime(GlobalDispatchWA* list) {
  while (list) {
    // Moves on to the next item first, since `next` may change once a queue holds this one.
    GlobalDispatchWA* wa = std::exchange(list, list->next);
    AddTimed(wa->dispatchAfter, wa->cb, wa->arg, wa->err, wa->dispatchId, wa);
  }
}

// Without timers neither output is written. Otherwise 2,500 ms to wait gives 2 s and 500,000
// microseconds.
bool GlobalDispatch::TimeTillFirstEvent(timeval* sleep, timeval* now) {
  const DispatchThreaded& queue = MyQueue();
  if (!queue.HasTimers()) return false;
  const uint64_t millis = queue.MillisTillFirstTimer(CurrentTimeMillis(now));
  *sleep = {static_cast<time_t>(millis / 1000), static_cast<suseconds_t>(millis % 1000 * 1000)};
  return true;
}

uint64_t GlobalDispatch::CurrentTimeMillis(timeval* now) {
  const timeval reading = WallTimeval();
  if (now) *now = reading;
  return reading.tv_sec * 1000 + reading.tv_usec / 1000;
}

bool GlobalDispatch::Dispatch(bool forever) { return MyQueue().Dispatch(GetMyCpuQid(), forever); }

void GlobalDispatch::MarkInDispatch() { MyQueue().MarkInDispatch(); }

int GlobalDispatch::GetDispatchHistory(uint32_t qid, CallbackFunc** history, int capacity) {
  return QueueOf(GetMyInstanceId(), qid).GetDispatchHistory(history, capacity);
}

}  // namespace vesk::fs
