#pragma once

#include <pthread.h>

#include "base/intrusive_list.h"

namespace vesk::fs {

// One block of private memory for each thread that asks, deleted when the thread ends.
//
// Thread-safe, except that nobody may use a store while it is destroyed. Finding the block takes no
// lock; one process-wide lock guards the lists, and is not held while a destructor function runs.
class ThreadLocalStore : public ListNode<> {
 public:
  // Called on a block just before it is freed.
  using thrdLclDestructor = void (*)(void* userArea);

  explicit ThreadLocalStore(thrdLclDestructor destructor = nullptr);
  // Deletes the blocks of all threads.
  ~ThreadLocalStore();

  // A new, uncleared block for the calling thread, aligned for any type, or null. A block that the
  // thread already had is out of reach from then on and lasts as long as the store.
  void* createLocalStore(int storeSize);

  // The calling thread's block, or null.
  void* getLocalStore() const;

  // Deletes the calling thread's block, if it has one.
  void deleteLocalStore();

  // Deletes the calling thread's block of every store. Returns 0.
  static int deleteAllLocalStoreForThread();

 private:
  struct Block;

  static void destroyLocalStore(void* block);
  static void Dispose(Block* block);
  Block* MyBlock() const;

  pthread_key_t thrdKey;
  const thrdLclDestructor thrdDestr;
  IntrusiveList<Block> thrdQueue;  // Under the process-wide lock.
};

}  // namespace vesk::fs
