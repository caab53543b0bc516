#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "client/jni_types.h"

namespace vesk::fs {

// A job for the write queue, to which it belongs from Enq until its Free.
class WriteBuffer {
 public:
  enum Type { kFileWrite = 1, kTablePut = 2, kAsyncRequest = 3 };

  // Does the job on a queue thread; an error is only logged. `*env` is the thread's JNI
  // environment, null until some job attaches the thread to the Java VM and stores it there.
  virtual int FlushWrite(JNIEnv** env) = 0;

  // Follows FlushWrite whatever its result, and hands the job back to its owner.
  virtual void Free(JNIEnv* env) = 0;

  Type wbtype() const { return wbtype_; }

 protected:
  explicit WriteBuffer(Type type) : wbtype_(type) {}
  ~WriteBuffer() = default;

 private:
  friend class WriteQueue;

  WriteBuffer* nextbuf_ = nullptr;
  Type wbtype_;
};

// A function that runs once on a queue thread. The queue and the caller each hold a reference, and
// may drop them in either order.
class AsyncReqBuffer final : public WriteBuffer {
 public:
  // Gets the thread's JNI environment; null in a process without Java.
  using Function = std::function<void(JNIEnv*)>;

  struct DropReference {
    void operator()(AsyncReqBuffer* request) const { request->Free(nullptr); }
  };
  using Handle = std::unique_ptr<AsyncReqBuffer, DropReference>;

  void WaitOnCompletion() EXCLUDES(mtx_);

  int FlushWrite(JNIEnv** env) override;
  void Free(JNIEnv* env) override;

 private:
  friend class WriteQueue;

  explicit AsyncReqBuffer(Function reqFn) : WriteBuffer(kAsyncRequest), reqFn_(std::move(reqFn)) {}
  ~AsyncReqBuffer() = default;

  const Function reqFn_;
  std::atomic<int> numRefs_ = 2;

  Mutex mtx_;
  CondVar cv_;
  bool done_ GUARDED_BY(mtx_) = false;
};

// The background work of the process: jobs start in order, on whichever thread is free.
//
// Thread-safe. The lock is held only to link or unlink a job. The threads never end, so a queue
// that has been started is never destroyed.
class WriteQueue {
 public:
  static constexpr int kMaxThreads = 128;
  static constexpr int kFullAbove = 1000;

  // Starts between 1 and kMaxThreads threads, with `restrictStackSize` on stacks of 128 KiB.
  void Init(int numThreads, bool restrictStackSize);

  // Never blocks or allocates. Returns whether the queue is now full, in which case the caller
  // should Wait before it queues more.
  bool Enq(WriteBuffer* wbuf) EXCLUDES(qMtx_);

  bool IsFull() EXCLUDES(qMtx_);
  // Blocks while the queue is full.
  void Wait() EXCLUDES(qMtx_);

  // Whether the caller is one of the queue's threads, which must never wait for the queue or for
  // work that needs its threads.
  static bool OnQueueThread();

  // The function runs whether or not the handle is kept.
  AsyncReqBuffer::Handle ScheduleAsyncRequest(AsyncReqBuffer::Function reqFn);

 private:
  [[noreturn]] void Flusher();
  WriteBuffer* TakeJob() EXCLUDES(qMtx_);

  Mutex qMtx_;
  CondVar qCond_;      // A job has been queued.
  CondVar qfullCond_;  // The queue is no longer full.
  WriteBuffer* qHead_ GUARDED_BY(qMtx_) = nullptr;
  WriteBuffer* qTail_ GUARDED_BY(qMtx_) = nullptr;
  int numQueued_ GUARDED_BY(qMtx_) = 0;
  int threadAvail_ GUARDED_BY(qMtx_) = 0;
};

// The process's queue, started with the first client.
WriteQueue& g_WriteQueue();

// Attaches a queue thread, or another thread of the library named by `threadName`, to the
// process's Java VM, if it has one and `*env` is still null, and stores the environment there. A
// thread that cannot attach ends the process.
void AttachToJavaIfAny(JNIEnv** env, const char* threadName = nullptr);

}  // namespace vesk::fs
