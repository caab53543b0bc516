#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::fs::trace {

struct StreamCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};
using OwnedStream = std::unique_ptr<FILE, StreamCloser>;

// How the space for logs is shared out among the log file and its rotated copies.
struct LogLimits {
  uint32_t maxNumOfLogFiles = 0;
  uint32_t maxSizePerLogFile = 0;  // In MiB.

  static LogLimits ForTotal(uint32_t megabytes);
};

// Where the lines of one trace buffer go: a log file that rotates, a caller's stream, or a standard
// stream. Guarded by the buffer's lock, so a stream is never in use once it has been replaced.
class LogOutput {
 public:
  // With a null path, selects the standard stream. Returns 0, or EINVAL after a line on standard
  // error when the file cannot be created.
  [[nodiscard]] int Open(const char* path, uint32_t totalMegabytes, bool useStdOut);

  // The stream stays the caller's; null changes nothing. `changePerms` makes its file private.
  void SetFile(FILE* stream, bool changePerms);
  // Standard output as it is, without rotation.
  void UseStdOutForGood();

  void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), outfp_); }
  void Flush() { std::fflush(outfp_); }

  // Looks at the file once in some ten thousand calls, and answers false in between.
  bool IsLogFileReachedLimit();
  // True when the output is now a fresh file, or the fallback for one, which wants a header line.
  bool RotateLog();

 private:
  enum class OpenMode { kAppend, kTruncate };

  bool OpenLogFile(OpenMode mode);
  void RenameOldLogFiles() const;
  void UseStandardStream();
  void Use(FILE* stream);

  FILE* outfp_ = stderr;
  OwnedStream logFile_;
  std::string logFileName_;
  LogLimits limits_;
  bool useStdOut_ = false;
  bool shouldRotateLog_ = false;
  int lineCount_ = 0;
};

}  // namespace vesk::fs::trace
