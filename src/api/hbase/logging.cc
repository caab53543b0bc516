// The interface's own log lines: formatted here, written as raw records of the tracer.

#include "api/hbase/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "trace/tables.h"
#include "trace/tracer.h"
#include "vesk_hb.h"

namespace vesk::db {
namespace {

constexpr size_t kTimeBufferSize = 1024;
constexpr size_t kLineBufferSize = 4096;
// The marker "...(NNNNN)" and its NUL take the last 11 bytes of a text that is cut.
constexpr size_t kMarkerSize = 11;
// The marker is written at offset 4085 and its 11 bytes end exactly at the buffer's 4096.
constexpr size_t kKeptOfCutText = kLineBufferSize - kMarkerSize;  // 4085
constexpr int kLargestShownCount = 99999;
// The tracer of a process that the interface sets up itself; records keep four such slots.
constexpr uint32_t kTraceStringLength = 64;

// Relaxed access is enough because the level stands alone: no other data is published through it.
std::atomic<HBaseLogLevel> apiLogLevel = HBASE_LOG_LEVEL_INFO;

// Threads that log at once each get their own text.
thread_local char timeBuffer[kTimeBufferSize];
thread_local char lineBuffer[kLineBufferSize];
// Kept apart from the line buffer because a formatted message is usually the `message` argument of
// hb_log_message, whose snprintf would otherwise read from the buffer that it is writing.
thread_local char formatBuffer[kLineBufferSize];

// Names are padded to five characters so that the columns of the log line up; a value outside 1 to
// 6 shows as question marks.
const char* LevelName(HBaseLogLevel level) {
  static constexpr const char* kNames[] = {"?????", "FATAL", "ERROR", "WARN ",
                                           "INFO ", "DEBUG", "TRACE"};
  const int index = static_cast<int>(level);
  return index >= 1 && index <= 6 ? kNames[index] : kNames[0];
}

int ProcessId() {
  static const int pid = static_cast<int>(getpid());
  return pid;
}

// The calling thread's trace buffer in continuous mode, the tracer made first if need be.
fs::GTraceSingleThread* ContinuousBuffer() {
  if (fs::GT.load() == nullptr) (void)fs::InitGT(nullptr, nullptr, kTraceStringLength);
  // Loaded again because the result of InitGT is ignored: whether a tracer exists now is what
  // decides, whoever made it.
  fs::GTrace* gt = fs::GT.load();
  if (gt == nullptr) return nullptr;
  fs::GTraceSingleThread* buffer = gt->GetMyGT();
  // Set on every call, so a thread's buffer is in continuous mode from its first log line or
  // stream change onwards.
  if (buffer != nullptr) buffer->SetMode(fs::GTraceMode::CONTINUOUS);
  return buffer;
}

// The C interfaces' own trace lines follow the API log level; INVALID gives back their defaults.
void SetInterfaceTraceLevel(HBaseLogLevel level) {
  if (fs::GT.load() == nullptr) (void)fs::InitGT(nullptr, nullptr, kTraceStringLength);
  fs::GTrace* gt = fs::GT.load();
  if (gt == nullptr) return;
  for (const fs::Module module : {fs::Module::LibHbaseApi, fs::Module::LibHdfsApi}) {
    // Starting from the module's default is what makes INVALID a reset, since the switch leaves
    // the value alone for it.
    fs::TraceLevel traced = fs::Describe(module).defaultLevel;
    switch (level) {
      case HBASE_LOG_LEVEL_FATAL:
        traced = fs::TraceLevel::Fatal;
        break;
      case HBASE_LOG_LEVEL_ERROR:
        traced = fs::TraceLevel::Err;
        break;
      case HBASE_LOG_LEVEL_WARN:
        traced = fs::TraceLevel::Warn;
        break;
      case HBASE_LOG_LEVEL_INFO:
        traced = fs::TraceLevel::Info;
        break;
      case HBASE_LOG_LEVEL_DEBUG:
      // The tracer is given Debug for both levels, so choosing TRACE adds nothing over DEBUG in
      // these two modules.
      case HBASE_LOG_LEVEL_TRACE:
        traced = fs::TraceLevel::Debug;
        break;
      default:
        break;
    }
    gt->SetLevel(module, traced);
  }
}

}  // namespace
}  // namespace vesk::db

using vesk::db::apiLogLevel;

extern "C" {

// The three buffers belong to the calling thread: a pointer must not outlive that thread, and the
// next log call on it may overwrite the contents.
char* get_time_buffer() { return vesk::db::timeBuffer; }
char* get_format_line_buffer() { return vesk::db::lineBuffer; }
char* get_format_log_buffer() { return vesk::db::formatBuffer; }

FILE* getLogStream() {
  static FILE* const stream = stderr;
  return stream;
}

void vkdb_log_set_stream(FILE* stream) {
  if (vesk::fs::GTraceSingleThread* buffer = vesk::db::ContinuousBuffer()) {
    buffer->SetFile(stream, false);
  }
}

void vkdb_log_message(const char* formattedMsg) {
  if (formattedMsg == nullptr) return;
  if (vesk::fs::GTraceSingleThread* buffer = vesk::db::ContinuousBuffer()) {
    buffer->AppendRawText(formattedMsg);
  }
}

// Does not compare `curLevel` with the API level: the line is written whatever the setting, so
// filtering is up to the caller. A line longer than 4095 characters is cut without a marker.
void hb_log_message(HBaseLogLevel curLevel, int line, const char* fileName, const char* funcName,
                    const char* message) {
  const int pid = vesk::db::ProcessId();
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char* timeText = get_time_buffer();
  const size_t length = strftime(timeText, vesk::db::kTimeBufferSize, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns the length without the NUL, so the milliseconds start on top of it: 123456
  // microseconds append ",123".
  snprintf(timeText + length, vesk::db::kTimeBufferSize - length, ",%03d",
           static_cast<int>(now.tv_usec / 1000));
  char* lineText = get_format_line_buffer();
  snprintf(lineText, vesk::db::kLineBufferSize, "%s %s %d@%s(%s#%d): %s", timeText,
           vesk::db::LevelName(curLevel), pid, fileName, funcName, line, message);
  vkdb_log_message(lineText);
}

// The result lives in the thread's format buffer until the next call here on the same thread, so
// it must be used or copied before then and never freed.
const char* hb_format_log_message(const char* format, ...) {
  if (format == nullptr) return "";
  char* text = get_format_log_buffer();
  if (text == nullptr) return "format_log_message: Unable to allocate memory buffer";
  va_list args;
  va_start(args, format);
  const int needed = vsnprintf(text, vesk::db::kLineBufferSize, format, args);
  va_end(args);
  // vsnprintf returns the length that the whole text would have had: 4095 characters still fit
  // with their NUL, 4096 are cut. A negative result, a formatting error, does not enter this
  // branch.
  if (needed > static_cast<int>(vesk::db::kLineBufferSize) - 1) {
    // Counts of six digits would not fit the marker's bytes.
    const int cut = std::min(needed - static_cast<int>(vesk::db::kKeptOfCutText) - 1,
                             vesk::db::kLargestShownCount);
    snprintf(text + vesk::db::kKeptOfCutText, vesk::db::kMarkerSize, "...(%05d)", cut);
  }
  return text;
}

void hb_log_set_stream(FILE* stream) { vkdb_log_set_stream(stream); }

HBaseLogLevel hb_log_get_level(void) { return apiLogLevel.load(std::memory_order_relaxed); }

// An out-of-range value leaves both the API level and the trace levels as they were and is logged
// as an error. INVALID is accepted, and puts the trace modules back to their defaults.
void hb_log_set_level(HBaseLogLevel level) {
  const int value = static_cast<int>(level);
  if (value >= HBASE_LOG_LEVEL_INVALID && value <= HBASE_LOG_LEVEL_TRACE) {
    apiLogLevel.store(level, std::memory_order_relaxed);
    vesk::db::SetInterfaceTraceLevel(level);
    return;
  }
  hb_log_message(HBASE_LOG_LEVEL_ERROR, __LINE__, __FILE__, "hb_log_set_level",
                 hb_format_log_message("Invalid log level: %d", value));
}

}  // extern "C"
