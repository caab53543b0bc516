#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs::test {

// The full path of something in the build tree, such as "bin/standin-cluster".
std::string BuildPath(std::string_view relative);

// A program run beside the test, which talks to it over its standard input and output.
//
// The program is killed when the object goes, and when the thread that started it ends.
class ChildProcess {
 public:
  // `environment` holds "NAME=value" settings that are added to this process's own.
  explicit ChildProcess(const std::vector<std::string>& command,
                        const std::vector<std::string>& environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  void WriteLine(std::string_view line);
  void CloseInput();

  // The next line of output without its newline; nothing once the output has ended.
  std::optional<std::string> ReadLine();
  // All further output.
  std::string ReadAll();

  // Waits for the end: the exit status, or 128 plus the number of the fatal signal.
  int Wait();
  int Kill(int signal = SIGKILL);

 private:
  bool ReadMore();

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string unread_;
  std::optional<int> status_;
};

}  // namespace vesk::fs::test
