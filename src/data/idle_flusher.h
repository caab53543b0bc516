#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <thread>
#include <unordered_map>

#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "base/stop_signal.h"
#include "client/identity.h"
#include "client/inode.h"

namespace vesk::fs {

class CredentialsMsg;
class TulmClntWriteBuffer;
struct FlushWaitLock;
struct IdleListTag;

// The identity of the thread for which `creds` were filled.
currentUserInfo IdentityOf(const CredentialsMsg& creds);

// What a client's writes leave for later, and the thread that sees to it once a second: buffers
// that wait for more data, and the modification times of files whose chunks have been written.
//
// Thread-safe. `idleListLock_` is a leaf, taken under a file's FlushWaitLock. `mTimeListLock_`
// comes before the inode table's mutex, and is never held with the other two or across a call.
class IdleFlusherList {
 public:
  // Starts the thread.
  IdleFlusherList();
  // Ends the thread, and sends all that is left.
  ~IdleFlusherList();

  // ---- Buffers ----

  // Bracket the time in which a buffer uses the client, which is not destroyed before it is over.
  void BufferStarted() EXCLUDES(idleListLock_);
  void BufferFinished() EXCLUDES(idleListLock_);

  // Bracket the time in which a buffer is its file's current one. The file's lock is held.
  void Append(TulmClntWriteBuffer* buffer) EXCLUDES(idleListLock_);
  void Remove(TulmClntWriteBuffer* buffer) EXCLUDES(idleListLock_);

  // Hands every listed buffer over to be sent, for a writer that waits for the process's buffers.
  // The caller holds no file's lock.
  void HandOverAll() EXCLUDES(idleListLock_);

  // ---- Modification times. The caller holds a reference and no lock. ----

  // Has the file's time set in a few seconds, in the name of `writer`, unless that is planned.
  void EnqueueInode(Inode& inode, currentUserInfo writer) EXCLUDES(mTimeListLock_);
  // Returns once the file's planned update, if there is one, has been sent.
  void SendPendingUpdate(const Inode& inode) EXCLUDES(mTimeListLock_);

 private:
  struct MTimeNode {
    InodeRef inode_;
    currentUserInfo writer_;
    uint64_t expiryTime_;
    bool processing_ = false;
  };
  using Nodes = std::list<MTimeNode>;

  void RunIdleFlusher();

  // With `waitForQueue`, waits for the write queue after each buffer that leaves it full.
  void FlushBuffersListedBy(uint64_t second, bool waitForQueue = true) EXCLUDES(idleListLock_);
  TulmClntWriteBuffer* OldestListedBy(uint64_t second) REQUIRES(idleListLock_);

  void SendUpdatesDueBefore(uint64_t second) EXCLUDES(mTimeListLock_);
  bool AwaitPendingNode(const Inode& inode) REQUIRES(mTimeListLock_);
  void SendUpdate(Nodes::iterator node) REQUIRES(mTimeListLock_);

  Mutex idleListLock_;
  CondVar allFinished_;
  IntrusiveList<TulmClntWriteBuffer, IdleListTag> buffers_ GUARDED_BY(idleListLock_);
  size_t numBuffers_ GUARDED_BY(idleListLock_) = 0;

  Mutex mTimeListLock_;
  CondVar nodeDestroyed_;
  Nodes pending_ GUARDED_BY(mTimeListLock_);  // Oldest first.
  // Also finds the nodes that are being sent, which have left `pending_`.
  std::unordered_map<const Inode*, Nodes::iterator> nodes_ GUARDED_BY(mTimeListLock_);

  StopSignal stop_;
  std::thread flusherThr_;
  bool flusherThrCreated_ = false;
};

}  // namespace vesk::fs
