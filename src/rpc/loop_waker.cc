#include "rpc/loop_waker.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "base/stats.h"
#include "rpc/frame.h"
#include "rpc/sockets.h"

namespace vesk::fs {
namespace {

constexpr int kMaxAttempts = 3;

}  // namespace

void LoopWaker::Poke() {
  if (poked_ || poked_.exchange(true)) return;
  ++serverStats(iid_).rpc.pokes;
  MutexLock lock(pokeMtx_);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (SendWakeupFrame()) return;
    wakeupSock_.reset();
  }
  // The call timer's next tick wakes the loop instead, and the next poster tries again.
  poked_ = false;
}

bool LoopWaker::SendWakeupFrame() {
  if (!wakeupSock_ && ConnectTo(INADDR_LOOPBACK, port_, /*dontBlock=*/false, &wakeupSock_) != 0) {
    return false;
  }
  static constexpr std::array<uint8_t, kSecurePrefixSize> kZeroes = {};
  const size_t size = FramePrefixSize(securePrefix_);
  return send(wakeupSock_.get(), kZeroes.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace vesk::fs
