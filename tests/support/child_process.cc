#include "support/child_process.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vesk::fs::test {
namespace {

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> WithInherited(std::vector<std::string> settings) {
  for (char** inherited = environ; *inherited; ++inherited) {
    const std::string_view setting = *inherited;
    const std::string_view name = setting.substr(0, setting.find('=') + 1);
    if (std::ranges::none_of(settings, [&](auto& given) { return given.starts_with(name); })) {
      settings.emplace_back(setting);
    }
  }
  return settings;
}

[[noreturn]] void ThrowErrno(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

}  // namespace

std::string BuildPath(std::string_view relative) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / relative;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::vector<std::string>& environment) {
  const std::vector<std::string> settings = WithInherited(environment);
  const std::vector<char*> argv = Pointers(command);
  const std::vector<char*> envp = Pointers(settings);

  // A socket rather than pipes: writing to a child that has died must not raise SIGPIPE.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ThrowErrno("socketpair");
  pid_ = fork();
  if (pid_ < 0) ThrowErrno("fork");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(ends[1], STDIN_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(ends[1]);
  socket_ = ends[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  close(socket_);
}

void ChildProcess::WriteLine(std::string_view line) {
  const std::string text = std::string(line) + '\n';
  send(socket_, text.data(), text.size(), MSG_NOSIGNAL);
}

void ChildProcess::CloseInput() { shutdown(socket_, SHUT_WR); }

std::optional<std::string> ChildProcess::ReadLine() {
  size_t end;
  while ((end = unread_.find('\n')) == std::string::npos) {
    if (!ReadMore()) return std::nullopt;
  }
  std::string line = unread_.substr(0, end);
  unread_.erase(0, end + 1);
  return line;
}

std::string ChildProcess::ReadAll() {
  while (ReadMore()) {
  }
  return std::exchange(unread_, {});
}

int ChildProcess::Wait() {
  if (!status_) {
    int status = 0;
    TEMP_FAILURE_RETRY(waitpid(pid_, &status, 0));
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

int ChildProcess::Kill(int signal) {
  if (!status_) kill(pid_, signal);
  return Wait();
}

bool ChildProcess::ReadMore() {
  char buffer[4096];
  const ssize_t count = TEMP_FAILURE_RETRY(read(socket_, buffer, sizeof(buffer)));
  if (count > 0) unread_.append(buffer, count);
  return count > 0;
}

}  // namespace vesk::fs::test
