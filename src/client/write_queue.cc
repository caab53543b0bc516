/*
 * Runs queued jobs on detached background threads. Enq links a job at the tail; each thread loops
 * in Flusher, where TakeJob unlinks the head, and then runs and frees the job without holding the
 * queue's lock. ScheduleAsyncRequest wraps a function as such a job and returns a handle to wait
 * on. Jobs queued before Init stay linked until its threads take them.
 */
#include "client/write_queue.h"

#include <jni.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/no_destructor.h"
#include "base/thread.h"
#include "client/client_stats.h"
#include "client/settings.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

thread_local bool tOnQueueThread = false;

constexpr size_t kRestrictedStackSize = size_t{128} << 10;

// A `stackSize` of 0, or one that the system refuses, gives the default. Returns 0 or an error.
int StartThreadWithStack(void* (*body)(void*), void* arg, size_t stackSize) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
  pthread_t thread;
  // Only a non-zero size is tried again, and then with 0, so the recursion ends after one step.
  const int err = pthread_create(&thread, &attributes, body, arg);
  pthread_attr_destroy(&attributes);
  // The host's thread-local storage comes out of the stack too, and may not fit in a small one.
  return err == EINVAL && stackSize != 0 ? StartThreadWithStack(body, arg, 0) : err;
}

}  // namespace

void AttachToJavaIfAny(JNIEnv** env, const char* threadName) {
  JavaVM* jvm = Settings().jvm;
  if (*env != nullptr || jvm == nullptr) return;
  // A daemon thread does not hold up the shutdown of the Java VM, which matters because queue
  // threads never end.
  if (const jint err = jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(env), nullptr)) {
    if (threadName != nullptr) {
      fprintf(stderr, "Failed to attach %s to JVM, error %d\n", threadName, err);
    } else {
      fprintf(stderr, "Failed to attach to JVM, error %d\n", err);
    }
    exit(EXIT_FAILURE);
  }
}

int AsyncReqBuffer::FlushWrite(JNIEnv** env) {
  AttachToJavaIfAny(env);
  reqFn_(*env);
  // Set under the lock, so a waiter cannot miss the signal between its test of done_ and its
  // sleep. The queue's reference, dropped only after this returns, keeps cv_ alive even if the
  // handle goes first.
  MutexLock lock(mtx_);
  done_ = true;
  cv_.SignalAll();
  return 0;
}

void AsyncReqBuffer::WaitOnCompletion() {
  MutexLock lock(mtx_);
  while (!done_) cv_.Wait(mtx_);
}

void AsyncReqBuffer::Free(JNIEnv* /*env*/) {
  if (--numRefs_ == 0) delete this;
}

void WriteQueue::Init(int numThreads, bool restrictStackSize) {
  numThreads = std::clamp(numThreads, 1, kMaxThreads);
  TRACE(Client, Debug, "Initializing %d number of writer/flusher threads", numThreads);
  const auto body = [](void* queue) -> void* { static_cast<WriteQueue*>(queue)->Flusher(); };
  for (int i = 0; i < numThreads; ++i) {
    // One that does not start leaves the work to the others.
    StartThreadWithStack(body, this, restrictStackSize ? kRestrictedStackSize : 0);
  }
}

bool WriteQueue::Enq(WriteBuffer* wbuf) {
  // Counted before the job is linked, so that the decrement in Flusher cannot come first.
  ++clientStats().writequeuesize;
  MutexLock lock(qMtx_);
  wbuf->nextbuf_ = nullptr;
  (qHead_ == nullptr ? qHead_ : qTail_->nextbuf_) = wbuf;
  qTail_ = wbuf;
  // With 1000 jobs queued, the next makes 1001 and is the first to report a full queue.
  const bool full = ++numQueued_ > kFullAbove;
  // Without a waiting thread no signal is needed, since TakeJob tests qHead_ under the lock before
  // it sleeps. Once the lock is released, `wbuf` may already have been run and freed.
  const bool threadWaits = threadAvail_ > 0;
  lock.Unlock();

  if (threadWaits) {
    qCond_.Signal();
    sched_yield();
  }
  return full;
}

bool WriteQueue::IsFull() {
  MutexLock lock(qMtx_);
  return numQueued_ > kFullAbove;
}

void WriteQueue::Wait() {
  MutexLock lock(qMtx_);
  while (numQueued_ > kFullAbove) qfullCond_.Wait(qMtx_);
}

AsyncReqBuffer::Handle WriteQueue::ScheduleAsyncRequest(AsyncReqBuffer::Function reqFn) {
  AsyncReqBuffer::Handle request(new AsyncReqBuffer(std::move(reqFn)));
  Enq(request.get());
  return request;
}

bool WriteQueue::OnQueueThread() { return tOnQueueThread; }

void WriteQueue::Flusher() {
  SetMyThreadName("vesk-writer");
  tOnQueueThread = true;
  JNIEnv* env = nullptr;
  for (;;) {
    WriteBuffer* job = TakeJob();
    --clientStats().writequeuesize;
    if (int err = job->FlushWrite(&env)) TRACE(Client, Err, "WriteBuf null/err. %d", err);
    job->Free(env);
  }
}

WriteBuffer* WriteQueue::TakeJob() {
  MutexLock lock(qMtx_);
  ++threadAvail_;
  while (qHead_ == nullptr) qCond_.Wait(qMtx_);
  --threadAvail_;

  WriteBuffer* job = qHead_;
  // When this empties the queue, qTail_ keeps its old value; Enq reads it only while qHead_ is
  // set.
  qHead_ = job->nextbuf_;
  // True only on the step from 1001 to 1000. It wakes all waiters, as each tests the count again.
  if (--numQueued_ == kFullAbove) qfullCond_.SignalAll();
  return job;
}

WriteQueue& g_WriteQueue() {
  static NoDestructor<WriteQueue> queue;
  return *queue;
}

}  // namespace vesk::fs
