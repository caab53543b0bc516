// standin-cluster: a whole cluster in one process, for tests, benchmarks and first steps.

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "standin/cluster/commands.h"
#include "standin/cluster/listener.h"
#include "standin/cluster/page_pools.h"

namespace vesk::fs::standin {
namespace {

constexpr int kUsageStatus = 2;
constexpr int kCannotRunStatus = 127;
constexpr int kSignalledStatus = 128;

// A word of a command line, in which \xNN stands for any byte.
std::string Unescape(std::string word) {
  for (size_t at = 0; (at = word.find("\\x", at)) != std::string::npos; ++at) {
    word.replace(at, 4, 1, static_cast<char>(std::stoi(word.substr(at + 2, 2), nullptr, 16)));
  }
  return word;
}

ControlSocket ConnectToCluster(const Options& options) {
  try {
    return ControlSocket::Connect(StateDirectory(options.home, options.name));
  } catch (const std::system_error& error) {
    const std::error_code cause = error.code();
    if (cause != std::errc::no_such_file_or_directory && cause != std::errc::connection_refused) {
      throw;
    }
    throw std::runtime_error("no cluster '" + options.name + "' runs in " + options.home);
  }
}

// Whether `word` holds a \xNN escape at `at`.
bool IsEscapeAt(const std::string& word, size_t at) {
  return at + 4 <= word.size() && word[at] == '\\' && word[at + 1] == 'x' &&
         std::isxdigit(static_cast<unsigned char>(word[at + 2])) &&
         std::isxdigit(static_cast<unsigned char>(word[at + 3]));
}

// Prints the answer in tab-separated rows, with control characters and backslashes as \xNN. Keys
// come escaped that way already, so an escape in a word is printed as it stands, and each byte
// of a key is written once, as a command takes it.
int Tell(const Options& options) {
  ControlSocket socket = ConnectToCluster(options);
  Row command;
  for (const std::string& word : options.tell) command.push_back(Unescape(word));
  for (const Row& row : socket.Ask(command)) {
    for (const std::string& word : row) {
      if (&word != row.data()) putchar('\t');
      for (size_t at = 0; at < word.size(); ++at) {
        const auto c = static_cast<uint8_t>(word[at]);
        const bool plain = c >= ' ' && c <= '~' && (c != '\\' || IsEscapeAt(word, at));
        printf(plain ? "%c" : "\\x%02x", c);
      }
    }
    putchar('\n');
  }
  return EXIT_SUCCESS;
}

// Keeps the signals that end the cluster for the main thread, which waits for them.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGCHLD, SIG_DFL);  // An inherited SIG_IGN would discard the command's status.
  return signals;
}

// The command dies with this process, however that ends. Its orphans become children of this one.
pid_t StartCommand(const std::vector<std::string>& command, const sigset_t& blocked) {
  std::vector<char*> arguments;
  for (const std::string& word : command) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child > 0) return child;

  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
  execvp(arguments[0], arguments.data());
  dprintf(STDERR_FILENO, "standin-cluster: cannot run %s: %m\n", arguments[0]);
  _exit(kCannotRunStatus);
}

// Reaps the children that have ended. If the command is among them, returns its exit status.
std::optional<int> Reap(std::optional<pid_t> command) {
  int status = 0;
  for (pid_t child; (child = waitpid(-1, &status, WNOHANG)) > 0;) {
    if (child != command) continue;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalledStatus + WTERMSIG(status);
  }
  return std::nullopt;
}

// A child keeps its id until it is reaped, so the id cannot have passed to a stranger. Returns how
// many have been ended.
int EndChildren() {
  int ended = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const pid_t pid = atoi(entry.path().filename().c_str());
    const bool isRunningChild = pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
    if (isRunningChild && kill(pid, SIGKILL) == 0 && waitpid(pid, nullptr, 0) == pid) ++ended;
  }
  return ended;
}

// Each child that ends hands its own children on to this process.
void EndDescendants() {
  while (EndChildren() > 0) {
  }
}

// Returns when the command has ended or, without one, at a signal; and when the parent has gone.
int AwaitEnd(const sigset_t& signals, pid_t parent, std::optional<pid_t> command) {
  constexpr timespec kPatrol = {.tv_sec = 0, .tv_nsec = 200'000'000};
  while (getppid() == parent) {
    const int signal = sigtimedwait(&signals, nullptr, &kPatrol);
    if (signal > 0 && signal != SIGCHLD) {
      if (!command) return EXIT_SUCCESS;
      kill(*command, signal);
    }
    if (const std::optional<int> status = Reap(command)) return *status;
    PagePool::DetachAbandoned();
  }
  return EXIT_FAILURE;
}

// Every large read and write takes a buffer, which must not cost a mapping of its own.
void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

int Serve(const Options& options) {
  const pid_t parent = getppid();
  const sigset_t signals = BlockSignals();
  KeepFreedMemory();
  setenv("VESK_STANDIN", std::filesystem::read_symlink("/proc/self/exe").c_str(), 1);

  Cluster& cluster = *new Cluster(options);  // Its threads run until the process ends.
  StartServing(cluster);
  StartTakingCommands(cluster);
  std::optional<pid_t> command;
  if (options.command.empty()) {
    puts("ready");
    fflush(stdout);
  } else {
    command = StartCommand(options.command, signals);
  }
  const int status = AwaitEnd(signals, parent, command);
  if (command) EndDescendants();
  cluster.installation.RemoveState();
  return status;
}

int Main(std::span<char* const> arguments) {
  Options options;
  try {
    options = Options::Parse(arguments);
  } catch (const std::invalid_argument& error) {
    fprintf(stderr, "standin-cluster: %s\n\n%s", error.what(), kUsage);
    return kUsageStatus;
  }
  try {
    if (options.help) return fputs(kUsage, stdout) < 0;
    return options.tell.empty() ? Serve(options) : Tell(options);
  } catch (const std::exception& error) {
    fprintf(stderr, "standin-cluster: %s\n", error.what());
    return EXIT_FAILURE;
  }
}

}  // namespace
}  // namespace vesk::fs::standin

int main(int argc, char** argv) {
  const int status = vesk::fs::standin::Main({argv + 1, argv + argc});
  fflush(stdout);
  _exit(status);  // No destructor may pull anything from under the threads.
}
