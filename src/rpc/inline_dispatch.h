#pragma once

#include <cstdint>

#include "base/dispatch.h"

namespace vesk::fs {

// Runs a callback on queue `qid`: at once if that is the calling thread's own, else by posting it.
//
// Every 64th is posted all the same, which bounds the depth of the stack. So is every one on an RPC
// queue, so that no callback runs in the middle of the transport's own work.
inline void RunOrPost(uint32_t qid, CallbackFunc* cb, void* arg, int err, GlobalDispatchWA* wa) {
  constexpr unsigned kPostEvery = 64;
  thread_local unsigned numInlineDispatches = 0;
  if (!GlobalDispatch::IsRPCThread(qid) && qid == GlobalDispatch::GetMyCpuQid() &&
      ++numInlineDispatches % kPostEvery != 0) {
    return cb(arg, err);
  }
  GlobalDispatch::ExecuteAt(qid, cb, arg, err, 0, wa);
}

}  // namespace vesk::fs
