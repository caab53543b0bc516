// The FUSE daemon's way into the trace log.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "base/clock.h"
#include "base/thread.h"
#include "trace/tables.h"
#include "trace/tracer.h"
#include "vesk_fuse.h"

namespace vesk::fs {
namespace {

struct Origin {
  Module module;
  FileId fileId;
};

Origin OriginOf(int file) {
  switch (file) {
    case 0:
      return {Module::Fuse, FileId::FS_CLIENT_FUSE_CC_FUSE_CC};
    case 1:
      return {Module::Fusell, FileId::FS_CLIENT_FUSE_CC_FUSE_LL_CC};
    case 3:
      return {Module::FuseMonitor, FileId::FS_CLIENT_FUSE_CC_FUSEMONITOR_CC};
    case 4:
      return {Module::FuseIno, FileId::FS_CLIENT_FUSE_CC_FUSEINO_CC};
    default:
      return {Module::FuseOps, FileId::FS_CLIENT_FUSE_CC_FUSE_OPS_LL_CC};
  }
}

void PrintWithoutTracer(const trace::Entry& entry, unsigned line, const char* message) {
  const timeval now = WallTimeval();
  trace::TimeText time;
  time.FormatTime(now.tv_sec, now.tv_usec);
  std::fprintf(stderr, "%s %s %s %s:%u %s\n", time.text(),
               LevelInfo[static_cast<size_t>(entry.level)], Describe(entry.module).name,
               FileIdInfo(entry.source.fileId), line, message);
  std::fflush(stderr);
}

void Record(GTrace& tracer, trace::Entry entry, std::string_view message) {
  const GTraceSingleThread* buffer = tracer.GetMyGT();
  if (buffer == nullptr) return;
  // The message is already printed, so the caller's format is done with: the record takes the
  // format that comes with the pieces, and its signature must be read from that one.
  const trace::TextPieces text = trace::CutIntoSlots(message, buffer->slotSize());
  entry.fmt = text.format;
  tracer.Write(entry, trace::SignatureOf(entry.fmt), text.pieces);
}

void Log(int file, unsigned line, unsigned level, const char* format, va_list arguments) {
  const Origin origin = OriginOf(file);
  // Read once, so that the level check and the choice of output below agree on whether there is a
  // tracer.
  GTrace* tracer = GT;
  // Checked before the message is formatted, which spares a suppressed line that cost.
  if (tracer != nullptr && level > tracer->GetModuleLevel(origin.module)) return;

  char message[1024];
  // Keeps at most 1023 characters; when formatting fails, the line is still logged with an empty
  // message.
  if (std::vsnprintf(message, sizeof(message), format, arguments) < 0) message[0] = '\0';
  // The level is held to the last entry of LevelInfo because it later serves as an index there.
  // The entry has 16 bits for the line number, so PrintWithoutTracer gets the full one as a
  // parameter of its own.
  const trace::Entry entry = {
      .level = static_cast<TraceLevel>(std::min<size_t>(level, LevelInfo.size() - 1)),
      .module = origin.module,
      .source = {origin.fileId, static_cast<uint16_t>(line)},
      .userDefID = GetMyThreadId()};
  if (tracer != nullptr) {
    Record(*tracer, entry, message);
  } else {
    PrintWithoutTracer(entry, line, message);
  }
}

}  // namespace
}  // namespace vesk::fs

void fuseLogging(int file, unsigned line, unsigned level, const char* format, ...) {
  if (format == nullptr) return;
  // Formatting and writing may change errno, and a caller may log between a failed call and its
  // own look at errno.
  const int savedErrno = errno;
  va_list arguments;
  va_start(arguments, format);
  vesk::fs::Log(file, line, level, format, arguments);
  va_end(arguments);
  errno = savedErrno;
}
