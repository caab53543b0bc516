#include "data/idle_flusher.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/thread.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "data/inode_buffers.h"
#include "data/out_of_memory.h"
#include "data/seconds.h"
#include "data/write_buffer.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kUpdateDelaySeconds = 3;
constexpr uint64_t kEndOfTime = std::numeric_limits<uint64_t>::max();

// Has the server stamp the file with its own clock.
int SetServerTimes(Inode& inode, const currentUserInfo& writer) {
  const ScopedIdentity asWriter(writer);
  SetattrRequest request;
  inode.primaryFid().CopyTo(request.mutable_node());
  request.mutable_sattr()->set_setservermtime(true);
  request.mutable_sattr()->set_setserverctime(true);
  request.set_needrespattrs(true);
  request.set_checkpermsforowner(true);

  SetattrResponse response;
  int err = inode.client()->DoSetAttr(
      &request, &response,
      TulmClntFileAttr::AttrMaskServerMtime | TulmClntFileAttr::AttrMaskServerCtime);
  if (err == 0 && !response.has_attr()) err = EIO;
  if (err == 0) inode.UpdateFattrMTime(response.attr());
  return err;
}

// A failure is only traced.
void UpdateMtime(Inode& inode, const currentUserInfo& writer) {
  if (int err = UnlessOutOfMemory([&] { return SetServerTimes(inode, writer); })) {
    TRACE(Client, Err, "Setting mtime for fid %llu.%llu.%llu failed with err %d",
          FID_ARGS(inode.primaryFid()), err);
  }
}

}  // namespace

currentUserInfo IdentityOf(const CredentialsMsg& creds) {
  return {.userID = creds.uid(), .groupIDList = {creds.gids().begin(), creds.gids().end()}};
}

IdleFlusherList& TulmClient::idleFlusherList() { return idleFlusherList_.GetOrCreate(); }

IdleFlusherList::IdleFlusherList() {
  flusherThrCreated_ =
      StartThread("vesk-idleflush", [this] { RunIdleFlusher(); }, &flusherThr_) == 0;
  if (flusherThrCreated_) {
    TRACE(Client, Debug, "Idle flusher started!");
  } else {
    Settings().idleFlusherEnabled = false;
    TRACE(Client, Debug, "Error while staring idle flusher");
  }
}

IdleFlusherList::~IdleFlusherList() {
  stop_.Stop();
  if (flusherThrCreated_) flusherThr_.join();

  FlushBuffersListedBy(kEndOfTime);
  {
    MutexLock lock(idleListLock_);
    while (numBuffers_ > 0) allFinished_.Wait(idleListLock_);
  }
  SendUpdatesDueBefore(kEndOfTime);
}

void IdleFlusherList::RunIdleFlusher() {
  while (stop_.SleepFor(1s)) {
    const uint64_t now = CurrentSecond();
    const uint64_t timeout = std::max(Settings().idleFlusherTimeout, 0);
    // Writers of other clients may wait for the buffers that this one's files hold.
    if (TulmClntWriteBuffer::WritersWaiting()) {
      HandOverAll();
    } else if (Settings().idleFlusherEnabled && now >= timeout) {
      FlushBuffersListedBy(now - timeout);
    }
    SendUpdatesDueBefore(now);
  }
}

// ---- Buffers ----

void IdleFlusherList::BufferStarted() {
  MutexLock lock(idleListLock_);
  ++numBuffers_;
}

void IdleFlusherList::BufferFinished() {
  MutexLock lock(idleListLock_);
  if (--numBuffers_ == 0) allFinished_.SignalAll();
}

void IdleFlusherList::Append(TulmClntWriteBuffer* buffer) {
  MutexLock lock(idleListLock_);
  buffer->timestamp_ = CurrentSecond();
  buffers_.PushBack(buffer);
}

void IdleFlusherList::Remove(TulmClntWriteBuffer* buffer) {
  MutexLock lock(idleListLock_);
  buffers_.Remove(buffer);
}

// Every buffer handed over counts in the process's bound already, so the write queue's own bound
// adds nothing here, and a writer's wait stays the one wait that its deadline ends.
void IdleFlusherList::HandOverAll() { FlushBuffersListedBy(kEndOfTime, /*waitForQueue=*/false); }

TulmClntWriteBuffer* IdleFlusherList::OldestListedBy(uint64_t second) {
  TulmClntWriteBuffer* oldest = buffers_.front();
  return oldest != nullptr && oldest->timestamp_ <= second ? oldest : nullptr;
}

// The file's lock comes first, and only while it is held does a listed buffer keep its inode alive.
// So the oldest buffer is looked at twice: to learn which lock to take, and again under that lock.
void IdleFlusherList::FlushBuffersListedBy(uint64_t second, bool waitForQueue) {
  for (;;) {
    MutexLock listLock(idleListLock_);
    const TulmClntWriteBuffer* oldest = OldestListedBy(second);
    if (oldest == nullptr) return;
    FlushWaitLock& fileLock = oldest->owner().lock();
    listLock.Unlock();

    MutexLock lock(fileLock.m);
    listLock.Lock();
    oldest = OldestListedBy(second);
    if (oldest == nullptr || &oldest->owner().lock() != &fileLock) continue;
    listLock.Unlock();

    InodeBuffers& file = oldest->owner();
    file.AssertLockHeld();
    const bool mustWait = file.FlushOutstandingWbuf();
    lock.Unlock();
    if (mustWait && waitForQueue) {
      TRACE(Client, Debug, "Enter throttle for bgQueue in idle flusher thread");
      g_WriteQueue().Wait();
      TRACE(Client, Debug, "Exit throttle for bgQueue in idle flusher thread");
    }
  }
}

// ---- Modification times ----

void IdleFlusherList::EnqueueInode(Inode& inode, currentUserInfo writer) {
  if (!flusherThrCreated_) return UpdateMtime(inode, writer);
  MutexLock lock(mTimeListLock_);
  if (AwaitPendingNode(inode)) return;
  Nodes fresh;  // Joins the queue only once nothing can fail any more.
  fresh.push_back({InodeRef(inode), std::move(writer), CurrentSecond() + kUpdateDelaySeconds});
  nodes_.emplace(&inode, fresh.begin());
  pending_.splice(pending_.end(), fresh);
  TRACE(Client, Debug, "Enqueued mtime request to idle flusher for fid %llu.%llu.%llu",
        FID_ARGS(inode.primaryFid()));
}

void IdleFlusherList::SendPendingUpdate(const Inode& inode) {
  MutexLock lock(mTimeListLock_);
  if (!AwaitPendingNode(inode)) return;
  TRACE(Client, Debug, "Updating mtime from flushbuffers for fid %llu.%llu.%llu",
        FID_ARGS(inode.primaryFid()));
  SendUpdate(nodes_.at(&inode));
}

void IdleFlusherList::SendUpdatesDueBefore(uint64_t second) {
  MutexLock lock(mTimeListLock_);
  while (!pending_.empty() && pending_.front().expiryTime_ < second) {
    TRACE(Client, Debug, "Updating mtime from idle flusher for fid %llu.%llu.%llu",
          FID_ARGS(pending_.front().inode_->primaryFid()));
    SendUpdate(pending_.begin());
  }
}

// Whether the file has an update that is yet to be sent. One that is on its way may be older than
// the caller's write, and is waited out.
bool IdleFlusherList::AwaitPendingNode(const Inode& inode) {
  for (;;) {
    const auto found = nodes_.find(&inode);
    if (found == nodes_.end()) return false;
    if (!found->second->processing_) return true;
    nodeDestroyed_.Wait(mTimeListLock_);
  }
}

// Lets go of the lock meanwhile.
void IdleFlusherList::SendUpdate(Nodes::iterator node) {
  Nodes taken;
  taken.splice(taken.end(), pending_, node);
  node->processing_ = true;
  {
    MutexUnlock unlock(mTimeListLock_);
    UpdateMtime(*node->inode_, node->writer_);
  }

  TRACE(Client, Debug, "Deleting mtime node after rpc for fid%llu.%llu.%llu",
        FID_ARGS(node->inode_->primaryFid()));
  nodes_.erase(node->inode_.get());
  nodeDestroyed_.SignalAll();
  node->inode_.ResetUnlessLast();
  MutexUnlock unlock(mTimeListLock_);
  node->inode_.reset();
}

}  // namespace vesk::fs
