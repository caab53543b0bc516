// The process tracer, and the road from a trace statement to it.

#include "trace/trace.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "trace/tracer.h"

namespace vesk::fs {

// Constant initialisation sets this null and the next before any constructor runs, so a trace
// statement in another file's static constructor finds a valid null.
constinit std::atomic<GTrace*> GT = nullptr;
constinit std::atomic<const trace::ModuleLevels*> trace::processLevels = nullptr;

namespace {

constexpr uint32_t kFileClientBufferSize = 2 << 20;
constexpr uint32_t kFileClientLogMegabytes = 1024;

constinit Mutex initMutex;

// In this order, so that a statement that passes the level test finds the tracer.
void Publish(GTrace* tracer) {
  GT = tracer;
  // Assignment to an atomic is also a release, so a thread whose acquire load in TraceEnabled sees
  // these levels sees the GT store above too.
  trace::processLevels = &tracer->levels();
}

}  // namespace

// The first success wins: later calls return 0 and ignore their arguments. A tracer that fails to
// initialise is freed while GT is still null, so a later call can try again.
int InitGT(GTrace* gt, const char* logFile, uint32_t maxstrlen) {
  MutexLock lock(initMutex);
  if (GT != nullptr) return 0;
  if (gt != nullptr) {
    Publish(gt);
    return 0;
  }
  auto tracer = std::make_unique<GTrace>();
  if (const int err = tracer->Initialize(kFileClientBufferSize, GTraceMode::DEFAULT,
                                         /*isFileClient=*/true, logFile, kFileClientLogMegabytes,
                                         /*thrCount=*/1, /*iid=*/0, maxstrlen)) {
    std::fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n", STRERROR(err), err);
    return err;
  }
  // The header goes in before other threads can reach the tracer. Then release() gives up
  // ownership, because GT is a plain pointer that statements may use at any later time.
  tracer->SetHeader({.program = "fileclient", .startTime = WallTimeval()});
  Publish(tracer.release());
  return 0;
}

// TRACE_TEXT makes no test of its own, so both the null tracer and the level are dealt with here.
void trace::WriteText(Site& site, Module module, TraceLevel level, std::string_view text) {
  const int savedErrno = errno;
  GTrace* const tracer = GT.load();
  if (tracer == nullptr) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  } else if (TraceEnabled(module, level)) {
    if (const GTraceSingleThread* buffer = tracer->GetMyGT()) {
      uint16_t fileId = site.fileId.load(std::memory_order_relaxed);
      if (fileId == Site::kUnresolved) {
        fileId = static_cast<uint16_t>(FindFileId(site.file));
        site.fileId.store(fileId, std::memory_order_relaxed);
      }
      const TextPieces pieces = CutIntoSlots(text, buffer->slotSize());
      tracer->Write({.level = level,
                     .module = module,
                     .source = {static_cast<FileId>(fileId), site.line},
                     .userDefID = GetMyThreadId(),
                     .fmt = pieces.format},
                    SignatureOf(pieces.format), pieces.pieces);
    }
  }
  errno = savedErrno;
}

void trace::WriteRecord(Site& site, Module module, TraceLevel level, const char* format,
                        Signature signature, const Argument* arguments, bool anyLevel) {
  const int savedErrno = errno;
  uint16_t fileId = site.fileId.load(std::memory_order_relaxed);
  if (fileId == Site::kUnresolved) {
    fileId = static_cast<uint16_t>(FindFileId(site.file));
    site.fileId.store(fileId, std::memory_order_relaxed);
  }
  // No null check is needed: TRACE and TRACE_ALWAYS come here only after they have seen
  // processLevels set, and Publish sets GT first.
  GT.load()->Write({.level = level,
                    .module = module,
                    .source = {static_cast<FileId>(fileId), site.line},
                    .userDefID = GetMyThreadId(),
                    .fmt = format},
                   signature, arguments, anyLevel);
  errno = savedErrno;
}

}  // namespace vesk::fs
