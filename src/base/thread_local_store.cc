/*
 * Keeps a block in two places: under a pthread key, where its own thread finds it without a lock,
 * and in the store's list, where the store's destructor finds the blocks of all threads. Deletion
 * takes a block off the list under gblThrdLock and calls Dispose after letting the lock go, so a
 * destructor function may itself create or delete blocks. The stores hang in a global list,
 * through which one thread can drop its blocks of all of them.
 */
#include "base/thread_local_store.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/check.h"
#include "base/mutex.h"

namespace vesk::fs {
namespace {

constinit Mutex gblThrdLock;
constinit IntrusiveList<ThreadLocalStore> globalQueue GUARDED_BY(gblThrdLock);

}  // namespace

// The header that the user's area follows.
struct alignas(std::max_align_t) ThreadLocalStore::Block : ListNode<> {
  explicit Block(ThreadLocalStore* owner) : ownerObject(owner) {}
  // The alignment of Block makes its size a multiple of the strictest one, so the bytes behind it
  // suit any standard type.
  void* userArea() { return this + 1; }

  ThreadLocalStore* const ownerObject;
};

ThreadLocalStore::ThreadLocalStore(thrdLclDestructor destructor) : thrdDestr(destructor) {
  const int rc = pthread_key_create(&thrdKey, destroyLocalStore);
  VESK_CHECK(rc == 0);
  MutexLock lock(gblThrdLock);
  globalQueue.PushBack(this);
}

ThreadLocalStore::~ThreadLocalStore() {
  IntrusiveList<Block> blocks;
  {
    MutexLock lock(gblThrdLock);
    globalQueue.Remove(this);
    blocks.Append(thrdQueue);
  }
  while (Block* block = blocks.PopFront()) Dispose(block);
  // Comes last because Dispose still uses the key. Deleting a key runs no destructors, so the
  // blocks had to be disposed of above.
  pthread_key_delete(thrdKey);
}

void* ThreadLocalStore::createLocalStore(int storeSize) {
  void* memory = storeSize < 0 ? nullptr : malloc(sizeof(Block) + storeSize);
  if (!memory) return nullptr;
  Block* block = new (memory) Block(this);
  // Done before the block is listed, so that a failure leaves only the memory to give back.
  if (pthread_setspecific(thrdKey, block) != 0) {
    free(memory);
    return nullptr;
  }
  MutexLock lock(gblThrdLock);
  thrdQueue.PushBack(block);
  return block->userArea();
}

void* ThreadLocalStore::getLocalStore() const {
  Block* block = MyBlock();
  return block ? block->userArea() : nullptr;
}

void ThreadLocalStore::deleteLocalStore() {
  if (Block* block = MyBlock()) destroyLocalStore(block);
}

int ThreadLocalStore::deleteAllLocalStoreForThread() {
  IntrusiveList<Block> blocks;
  {
    MutexLock lock(gblThrdLock);
    for (ThreadLocalStore& store : globalQueue) {
      if (Block* block = store.MyBlock()) {
        store.thrdQueue.Remove(block);
        blocks.PushBack(block);
      }
    }
  }
  while (Block* block = blocks.PopFront()) Dispose(block);
  return 0;
}

void ThreadLocalStore::destroyLocalStore(void* keyValue) {
  auto* block = static_cast<Block*>(keyValue);
  {
    MutexLock lock(gblThrdLock);
    block->ownerObject->thrdQueue.Remove(block);
  }
  Dispose(block);
}

// Ends a block that is in no list.
void ThreadLocalStore::Dispose(Block* block) {
  const ThreadLocalStore& store = *block->ownerObject;
  // Cleared first, so that getLocalStore called from the destructor function returns null and not
  // the dying block.
  pthread_setspecific(store.thrdKey, nullptr);
  if (store.thrdDestr) store.thrdDestr(block->userArea());
  free(block);
}

ThreadLocalStore::Block* ThreadLocalStore::MyBlock() const {
  return static_cast<Block*>(pthread_getspecific(thrdKey));
}

}  // namespace vesk::fs
