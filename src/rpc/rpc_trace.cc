/*
 * Keeps a trace level for each RPC server and an output stream for each instance, and writes lines
 * to the stream of the calling thread's instance. Enabled compares with the highest level ever set
 * before it looks up the thread's own; the writing functions themselves check no level.
 */
#include "rpc/rpc_trace.h"

#include <cstdarg>
#include <string>

#include "base/dispatch.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "base/string_printf.h"
#include "base/time_stamp.h"

namespace vesk::fs {
namespace {

constexpr uint16_t kFileServerHeartbeatProc = 33;

constinit std::atomic<int> levels[MAX_INSTANCES][MAX_RPC_THREADS_PER_INSTANCE] = {};
constinit std::atomic<FILE*> streams[MAX_INSTANCES] = {};

}  // namespace

int RpcTrace::Level(int iid, int serverId) { return levels[iid][serverId]; }

void RpcTrace::SetLevel(int iid, int serverId, int level) {
  // Keeps the low 14 bits: 0x4001 becomes 1.
  level &= kLevelMask;
  levels[iid][serverId] = level;
  int highest = highestLevel_;
  // The highest level only rises: after 3 and then 0 it stays 3, and Enabled goes on to MyLevel. A
  // failed exchange reloads `highest`, so a larger value from another thread ends the loop.
  while (highest < level && !highestLevel_.compare_exchange_weak(highest, level)) {
  }
}

int RpcTrace::MyLevel() {
  int serverId = 0;
  if (!GlobalDispatch::IsRPCThread(GlobalDispatch::GetMyCpuQid(), &serverId)) serverId = 0;
  return Level(GlobalDispatch::GetMyInstanceId(), serverId);
}

bool RpcTrace::IsHeartbeat(uint16_t programId, uint16_t procedureId) {
  return programId == ProgramId::RADIServer && procedureId == kFileServerHeartbeatProc;
}

void RpcTrace::SetStream(int iid, FILE* stream) { streams[iid] = stream; }

void RpcTrace::Stamped(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(TimeStamp() + StringVPrintf(format, args));
  va_end(args);
}

void RpcTrace::Plain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(StringVPrintf(format, args));
  va_end(args);
}

void RpcTrace::Write(std::string_view text) {
  FILE* stream = streams[GlobalDispatch::GetMyInstanceId()];
  if (!stream) stream = stderr;
  fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

void RpcTrace::SystemError(const char* operation, int err) {
  Plain("%s: %s\n", operation, SystemErrorText(err));
}

}  // namespace vesk::fs
