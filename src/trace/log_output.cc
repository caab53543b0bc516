#include "trace/log_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/errors.h"

namespace vesk::fs::trace {
namespace {

constexpr size_t kFlushBufferSize = 4096;
constexpr size_t kMaxPathLength = 1023;
constexpr mode_t kPrivate = 0600;
constexpr int kCallsBetweenSizeChecks = 10000;

// On the stack: rotation runs inside trace statements, which must not throw.
using RotatedName = std::array<char, kMaxPathLength + 16>;

RotatedName NameOfCopy(const std::string& path, uint32_t number) {
  RotatedName name;
  std::snprintf(name.data(), name.size(), "%s.%u", path.c_str(), number);
  return name;
}

// Returns 0 or an error code. A terminal or /dev/null serves others too, and is left as it is.
int MakePrivate(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  return S_ISREG(status.st_mode) && fchmod(fd, kPrivate) != 0 ? errno : 0;
}

void FlushStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// A stream of the library's own on standard output or error, buffered as trace output wants, or
// the host's stream as it is when none can be made. It writes to the descriptor itself, so that
// it follows the host's redirections of it; "w" leaves the descriptor's flags alone.
FILE* OwnStreamOn(FILE* hosts, int fd) {
  FILE* const own = fdopen(fd, "w");
  if (own == nullptr) return hosts;
  std::setvbuf(own, nullptr, _IOFBF, kFlushBufferSize);
  return own;
}

// What trace output writes to in place of `stream`. The host's standard streams keep the buffering
// that the host gave them: a full buffer there would lose the host's own last lines at an abort or
// a signal.
FILE* StreamInPlaceOf(FILE* stream) {
  // Never closed: closing one would close the host's descriptor.
  static FILE* const out = OwnStreamOn(stdout, STDOUT_FILENO);
  static FILE* const err = OwnStreamOn(stderr, STDERR_FILENO);
  if (stream == stdout) return out;
  if (stream == stderr) return err;
  std::setvbuf(stream, nullptr, _IOFBF, kFlushBufferSize);
  return stream;
}

}  // namespace

LogLimits LogLimits::ForTotal(uint32_t megabytes) {
  constexpr uint32_t kLeastFiles = 5;
  constexpr uint32_t kLargeFileMegabytes = 2048;
  const uint32_t files = std::max(kLeastFiles, megabytes / kLargeFileMegabytes);
  return {files, std::max(1u, megabytes / files)};
}

int LogOutput::Open(const char* path, uint32_t totalMegabytes, bool useStdOut) {
  useStdOut_ = useStdOut;
  if (path == nullptr) {
    UseStandardStream();
    return 0;
  }
  logFileName_ = std::string_view(path).substr(0, kMaxPathLength);
  if (!OpenLogFile(OpenMode::kAppend)) return EINVAL;
  limits_ = LogLimits::ForTotal(totalMegabytes);
  lineCount_ = kCallsBetweenSizeChecks;  // What an earlier run left may be too much already.
  shouldRotateLog_ = true;
  return 0;
}

void LogOutput::SetFile(FILE* stream, bool changePerms) {
  if (stream == nullptr) return;
  if (logFile_) std::fflush(logFile_.get());
  Use(stream);
  if (!changePerms) return;
  if (const int fd = fileno(stream); fd < 0) {
    std::fputs(
        "Unable to change file permissions as                     fileno operation failed on the "
        "stream",
        stderr);
  } else if (const int err = MakePrivate(fd)) {
    std::fprintf(stderr, "Failed to set file permissions with err %s %d\n", SystemErrorText(err),
                 err);
  }
}

void LogOutput::UseStdOutForGood() {
  outfp_ = stdout;
  logFile_.reset();
  shouldRotateLog_ = false;
}

bool LogOutput::IsLogFileReachedLimit() {
  if (!shouldRotateLog_ || lineCount_++ < kCallsBetweenSizeChecks) return false;
  lineCount_ = 0;
  const int fd = fileno(outfp_);
  struct stat status;
  return fd > 0 && fstat(fd, &status) == 0 && status.st_size >> 20 >= limits_.maxSizePerLogFile;
}

bool LogOutput::RotateLog() {
  Flush();
  logFile_.reset();
  RenameOldLogFiles();

  const RotatedName newest = NameOfCopy(logFileName_, 1);
  const bool renamed = std::rename(logFileName_.c_str(), newest.data()) == 0;
  if (!renamed) {
    std::fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n",
                 SystemErrorText(errno), logFileName_.c_str(), newest.data());
    FlushStandardStreams();
  }
  if (!OpenLogFile(renamed ? OpenMode::kTruncate : OpenMode::kAppend)) {
    FlushStandardStreams();
    UseStandardStream();
  }
  return renamed;
}

bool LogOutput::OpenLogFile(OpenMode mode) {
  const char* path = logFileName_.c_str();
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  const int fd = open(path, mode == OpenMode::kTruncate ? flags | O_TRUNC : flags, kPrivate);
  logFile_.reset(fd < 0 ? nullptr : fdopen(fd, "a"));
  if (!logFile_) {
    std::fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n",
                 SystemErrorText(errno), path);
    std::fflush(stderr);
    if (fd >= 0) close(fd);
    return false;
  }
  if (const int err = MakePrivate(fd)) {
    std::fprintf(stderr, "Failed to set permissions to file %s, err %s %d\n", path,
                 SystemErrorText(err), err);
  }
  Use(logFile_.get());
  return true;
}

// The oldest copy is dropped by being renamed over.
void LogOutput::RenameOldLogFiles() const {
  for (uint32_t number = limits_.maxNumOfLogFiles - 1; number > 1; --number) {
    std::rename(NameOfCopy(logFileName_, number - 1).data(),
                NameOfCopy(logFileName_, number).data());
  }
}

void LogOutput::UseStandardStream() {
  shouldRotateLog_ = false;
  Use(useStdOut_ ? stdout : stderr);
}

void LogOutput::Use(FILE* stream) { outfp_ = StreamInPlaceOf(stream); }

}  // namespace vesk::fs::trace
