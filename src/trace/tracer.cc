/*
 * Keeps the trace level of each module and routes records to the buffers in GTArray_. Write tests
 * the level, lets GetMyGT pick the calling thread's buffer and appends to it; until Initialize has
 * filled a slot there is no buffer and the record is dropped. For a file client, a background
 * thread serves the control segment and dumps the buffers in turns, until the destructor stops and
 * joins it.
 */
#include "trace/tracer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "base/forked_child.h"
#include "base/thread.h"
#include "trace/tables.h"

namespace vesk::fs {
namespace {

constexpr Duration kFlushInterval = 60s;

}  // namespace

GTrace::GTrace(uint8_t numInstances) : numInstances_(numInstances) {
  for (size_t number = 0; number < kModuleCount; ++number) {
    traceLevel_.Set(static_cast<Module>(number), ModuleInfo[number].defaultLevel);
  }
}

GTrace::~GTrace() {
  // The flusher leaves its loop only when SleepFor returns false, so the stop has to come before
  // the join.
  shutdown_.Stop();
  if (flusher_.joinable()) flusher_.join();
}

int GTrace::Initialize(uint32_t size, GTraceMode mode, bool isFileClient, const char* logFile,
                       uint32_t maxLogSize, uint8_t thrCount, uint8_t iid, uint32_t maxstrlen) {
  if (thrCount == 0 || iid >= MAX_INSTANCES) return EINVAL;
  debugTraceEnabled_ = false;
  // A sole buffer keeps the plain log name and goes to slot 0 whatever `iid` is.
  const bool single = thrCount == 1 && numInstances_ == 1;
  std::vector<GTraceSingleThread> buffers(thrCount);
  for (size_t i = 0; i < buffers.size(); ++i) {
    std::string path = logFile != nullptr ? logFile : "";
    if (!single) path += "-" + std::to_string(i);
    const char* log = logFile != nullptr ? path.c_str() : nullptr;
    // The buffers stay local until all of them are set up, so an error here leaves GTArray_ as it
    // was.
    if (const int err = buffers[i].Initialize({size, mode, log, maxLogSize, maxstrlen})) return err;
  }
  thrCount_ = thrCount;
  // GetMyGT reads this array without a lock, so threads may trace only after Initialize has
  // returned.
  GTArray_[single ? 0 : iid] = std::move(buffers);
  // When further instances are initialised, the thread already runs; assigning to a joinable
  // std::thread would end the process.
  if (isFileClient && !flusher_.joinable()) StartFileClient();
  return 0;
}

void GTrace::StartFileClient() {
  control_.createFileClientShm(getpid());
  control_.Publish(traceLevel_);
  // Tracing goes on without the thread: errors and a full buffer still write the records out.
  if (const int err = StartThread("vesk-trace", [this] { FlusherThread(); }, &flusher_)) {
    std::fprintf(stderr, "Failed to start the trace flusher: %s(%d)\n", STRERROR(err), err);
  }
}

void GTrace::FlusherThread() {
  // The first round runs at once, and a stop during the sleep ends the loop without another dump.
  do {
    control_.Serve(traceLevel_);
    Dump();
  } while (shutdown_.SleepFor(kFlushInterval));
}

void GTrace::SetTraceLevel(int module, int level, CallbackFunc* cb, void* cbarg) {
  std::fprintf(stderr, "SetTrace(%d, %d)", module, level);
  // The casts turn negative numbers into huge ones, so one comparison refuses both -1 and a number
  // past the end.
  if (static_cast<size_t>(level) >= LevelInfo.size() ||
      static_cast<size_t>(module) >= kModuleCount) {
    return cb(cbarg, -EINVAL);
  }
  if (static_cast<TraceLevel>(level) == TraceLevel::Debug) debugTraceEnabled_ = true;
  SetLevel(static_cast<Module>(module), static_cast<TraceLevel>(level));
  cb(cbarg, 0);
}

void GTrace::GetTracingInfo(void* /*resp*/, CallbackFunc* cb, void* cbarg) { cb(cbarg, 0); }

void GTrace::Write(const trace::Entry& entry, trace::Signature signature,
                   const trace::Argument* arguments, bool anyLevel) {
  if (!anyLevel && !traceLevel_.Allow(entry.module, entry.level)) return;
  GTraceSingleThread* buffer = GetMyGT();
  if (buffer == nullptr) return;
  // The printers have names only for what is in their tables.
  trace::Entry named = entry;
  // The level test has already used the caller's own values; only this copy is changed, and the
  // record is kept under a general name instead of being lost.
  if (named.module >= Module::Total) named.module = Module::Global;
  if (named.level >= TraceLevel::Total) named.level = TraceLevel::Debug;
  if (FileIdInfo(named.source.fileId) == nullptr) named.source.fileId = FileId::Unknown;
  buffer->Append(named, signature, arguments);
}

void GTrace::Gtrace(const char* text) {
  // This changes the mode of all buffers, not just the one that takes the text, and the mode stays
  // so afterwards.
  SetMode(GTraceMode::CONTINUOUS);
  if (GTraceSingleThread* buffer = GetMyGT()) buffer->AppendRawText(text);
}

GTraceSingleThread* GTrace::GetMyGT() {
  // A buffer's lock may have been held, at the fork, by a thread that the child does not have.
  if (InForkedChild()) return nullptr;
  if (thrCount_ > 1) {
    const auto iid = static_cast<size_t>(GlobalDispatch::GetMyInstanceId());
    const size_t qid = GlobalDispatch::GetMyCpuQid();
    // A queue or instance number out of range is no error: the thread goes on to the shared buffer
    // below.
    if (iid < GTArray_.size() && qid < GTArray_[iid].size()) return &GTArray_[iid][qid];
  }
  for (auto& buffers : GTArray_) {
    // Instance 0 may have no buffers. If only instance 2 was initialised, its first buffer is the
    // shared one.
    if (!buffers.empty()) return &buffers.front();
  }
  return nullptr;
}

template <typename Action>
void GTrace::ForEachBuffer(Action action) {
  // Slots of instances that were not initialised are empty, so before Initialize this does
  // nothing.
  for (auto& buffers : GTArray_) {
    for (GTraceSingleThread& buffer : buffers) action(buffer);
  }
}

void GTrace::SetHeader(const trace::Header& header) {
  ForEachBuffer([&](GTraceSingleThread& buffer) { buffer.SetHeader(header); });
}

void GTrace::SetMode(GTraceMode mode) {
  ForEachBuffer([&](GTraceSingleThread& buffer) { buffer.SetMode(mode); });
}

void GTrace::SetFile(FILE* stream, bool changePerms) {
  ForEachBuffer([&](GTraceSingleThread& buffer) { buffer.SetFile(stream, changePerms); });
}

void GTrace::Dump(bool /*shouldLock*/) {
  ForEachBuffer([](GTraceSingleThread& buffer) { buffer.Dump(); });
}

}  // namespace vesk::fs
