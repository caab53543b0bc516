// Every function that the library exports, called with null and zero handles, closed ones, ones of
// another kind and lengths no layer takes. Each call runs in a process of its own, the test program
// started again as "misuse_test --case FUNCTION N": not a fork(), whose child the library refuses
// as a whole. A case fails on a signal, on a hang, on a sanitizer report, and on an answer other
// than the one that the header gives for the misuse.
//
// The table cannot miss an entry point: its rows are checked against the library's export list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "rows.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk::fs::test::misuse {

bool Want::Met(const Answer& a) const {
  switch (kind) {
    case kCode:
      return a.value == value;
    case kCalledBack:
      return a.value == value || (a.value == 0 && a.callback == value);
    case kTooLarge:
      return a.value == E2BIG || a.value == EINVAL;
    case kError:
      return a.value != 0;
    case kFailsWith:
      return a.value == -1 && a.err == value;
    case kFails:
      return a.value == -1;
    case kCodeOrFails:
      return a.value == value || (a.value == -1 && a.err == value);
    case kErrno:
      return a.err == value;
    case kValue:
      return a.value == value;
    case kAnything:
      return true;
  }
  return false;
}

std::string Want::Describe() const {
  const std::string v = std::to_string(value);
  switch (kind) {
    case kCode:
      return v;
    case kCalledBack:
      return v + ", or 0 and " + v + " to the callback";
    case kTooLarge:
      return "7 or 22";
    case kError:
      return "an error";
    case kFailsWith:
      return "-1 or null with errno " + v;
    case kFails:
      return "-1 or null";
    case kCodeOrFails:
      return v + ", or -1 with errno " + v;
    case kErrno:
      return "errno " + v;
    case kValue:
      return v;
    case kAnything:
      return "anything";
  }
  return "?";
}

void SetupFailed(const std::string& why) {
  std::printf("setup %s (errno %d)\n", why.c_str(), errno);
  std::fflush(stdout);
  _exit(3);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeLimit = std::chrono::seconds(20);
constexpr size_t kAtOnce = 4;

const Rows& AllRows() {
  static const Rows* rows = [] {
    auto* all = new Rows;
    for (Rows (*front)() : {FileRows, TableRows, StreamRows, FuseRows}) {
      for (Row& row : front()) all->push_back(std::move(row));
    }
    return all;
  }();
  return *rows;
}

// The child's side: runs one case and writes its answer. It leaves by _exit, so that nothing but
// the call under test (and the set-up before it) is judged.
[[noreturn]] void RunCase(const std::string& function, size_t index) {
  for (const Row& row : AllRows()) {
    if (row.function != function || index >= row.cases.size()) continue;
    const Answer answer = row.cases[index].call();
    std::printf("answer %lld %d %d\n", static_cast<long long>(answer.value), answer.err,
                answer.callback);
    std::fflush(stdout);
    _exit(0);
  }
  std::printf("no such case\n");
  std::fflush(stdout);
  _exit(4);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LastLines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::string tail;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    tail += (tail.empty() ? "" : " | ") + lines[i];
  }
  return tail;
}

// A sanitizer's report, told by its SUMMARY line, else its first line. A report of a fault that
// the sanitizer caught on its way out may go to standard error instead of its log.
std::string SanitizerReport(const std::string& dir) {
  std::vector<std::string> texts = {ReadAll(dir + "/err")};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("sanitizer")) {
      texts.insert(texts.begin(), ReadAll(entry.path()));
    }
  }
  const std::regex summary("SUMMARY: [A-Za-z]+Sanitizer[^\n]*");
  const std::regex report("ERROR: [A-Za-z]+Sanitizer[^\n]*|runtime error:[^\n]*");
  for (const std::string& text : texts) {
    std::smatch found;
    if (std::regex_search(text, found, summary) || std::regex_search(text, found, report)) {
      return found.str();
    }
  }
  return {};
}

struct Child {
  const Row* row;
  size_t index;
  std::string dir;
  pid_t pid = -1;
  int pidfd = -1;
  Clock::time_point deadline;
  bool hung = false;
  int status = 0;
};

// The process environment, with the sanitizers writing their reports below `dir`.
std::vector<std::string> ChildEnvironment(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view setting(*e);
    if (setting.starts_with("ASAN_OPTIONS=") || setting.starts_with("UBSAN_OPTIONS=")) continue;
    env.emplace_back(setting);
  }
  // Leaks are not judged: a case ends the process in the middle of its work.
  env.push_back("ASAN_OPTIONS=log_path=" + dir + "/sanitizer:detect_leaks=0:exitcode=99");
  env.push_back("UBSAN_OPTIONS=log_path=" + dir + "/sanitizer:print_stacktrace=1:exitcode=99");
  return env;
}

void Start(Child& child) {
  std::filesystem::create_directories(child.dir);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, (child.dir + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, (child.dir + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string index = std::to_string(child.index);
  std::vector<std::string> args = {"misuse_test", "--case", child.row->function, index};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(child.dir);
  std::vector<char*> envp;
  for (std::string& setting : env) envp.push_back(setting.data());
  envp.push_back(nullptr);
  const int err =
      posix_spawn(&child.pid, "/proc/self/exe", &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) {
    ADD_FAILURE() << "cannot start a case: " << std::strerror(err);
    child.pid = -1;
    return;
  }
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  child.deadline = Clock::now() + kTimeLimit;
}

// Why the case failed, or nothing when it ended soundly with the answer it wants.
std::string Judge(const Child& child) {
  const Case& c = child.row->cases[child.index];
  const std::string out = ReadAll(child.dir + "/out");
  const std::string sanitizer = SanitizerReport(child.dir);
  const std::string err = LastLines(ReadAll(child.dir + "/err"), 2);
  if (child.hung) return "hangs: no end within 20 s";
  if (!sanitizer.empty()) return "sanitizer: " + sanitizer;
  if (WIFSIGNALED(child.status)) {
    return std::string("signal ") + strsignal(WTERMSIG(child.status)) + " [" + err + "]";
  }
  const int status = WEXITSTATUS(child.status);
  if (status == 3) return "its set-up failed: " + out.substr(0, out.find('\n')) + " [" + err + "]";
  if (status != 0) return "exit " + std::to_string(status) + " [" + err + "]";
  Answer answer;
  long long value = 0;
  if (std::sscanf(out.c_str(), "answer %lld %d %d", &value, &answer.err, &answer.callback) != 3) {
    return "no answer [" + err + "]";
  }
  answer.value = value;
  if (c.want.Met(answer)) return {};
  std::string said =
      "answers " + std::to_string(answer.value) + " errno " + std::to_string(answer.err);
  if (answer.callback != -1) said += " callback " + std::to_string(answer.callback);
  return said + ", wants " + c.want.Describe();
}

// Runs every case of `rows`, a few at once, and fails the test for each that does not end soundly.
void RunAll(const Rows& rows, const std::string& dir) {
  std::deque<Child> waiting;
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.cases.size(); ++i) {
      waiting.push_back({&row, i, dir + "/" + row.function + "." + std::to_string(i)});
    }
  }
  const size_t total = waiting.size();
  std::vector<std::string> failures;
  std::vector<Child> running;
  while (!waiting.empty() || !running.empty()) {
    while (running.size() < kAtOnce && !waiting.empty()) {
      running.push_back(waiting.front());
      waiting.pop_front();
      Start(running.back());
      if (running.back().pid == -1) running.pop_back();
    }
    std::vector<pollfd> fds;
    Clock::time_point next = Clock::time_point::max();
    for (const Child& child : running) {
      fds.push_back({child.pidfd, POLLIN, 0});
      next = std::min(next, child.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1));
    for (size_t i = running.size(); i-- > 0;) {
      Child& child = running[i];
      const bool ended = (fds[i].revents & POLLIN) != 0;
      if (!ended && Clock::now() < child.deadline) continue;
      if (!ended) {
        child.hung = true;
        kill(child.pid, SIGKILL);
      }
      waitpid(child.pid, &child.status, 0);
      close(child.pidfd);
      if (std::string why = Judge(child); !why.empty()) {
        failures.push_back(child.row->function + " / " + child.row->cases[child.index].what + ": " +
                           why);
      }
      running.erase(running.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  std::ranges::sort(failures);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::printf("%zu of %zu cases sound\n", total - failures.size(), total);
}

// One stand-in cluster for all the cases of a test, with what they open.
class MisuseTest : public testing::Test {
 protected:
  MisuseTest() {
    cluster_.WriteFile("/misuse/data", "0123456789");
    cluster_.MakeDirectory("/misuse/dir");
    cluster_.MakeTable("/t", {.families = {{.name = "f"}}});
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
    // The FUSE daemon acts for the users of its mount, which needs the right to act for others.
    const std::filesystem::path grant =
        cluster_.home().Write("conf/proxy/" + std::string(getpwuid(getuid())->pw_name), "");
    std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
    setenv("VESK_IMPERSONATION_ENABLED", "1", 1);
  }

  void Run(Rows (*front)()) { RunAll(front(), dir_.path()); }

  Cluster cluster_;
  TempDir dir_;
};

TEST_F(MisuseTest, FileCalls) { Run(FileRows); }
TEST_F(MisuseTest, TableCalls) { Run(TableRows); }
TEST_F(MisuseTest, StreamCalls) { Run(StreamRows); }
TEST_F(MisuseTest, FuseCalls) { Run(FuseRows); }

// The functions of the version script, less the Java natives, which their own tests go through.
std::set<std::string> ExportedFunctions() {
  std::set<std::string> names;
  const std::string map = ReadAll(VESK_EXPORTS_MAP);
  const std::regex name("\n +([A-Za-z_][A-Za-z0-9_]*)\\*?;");
  for (std::sregex_iterator it(map.begin(), map.end(), name), end; it != end; ++it) {
    if (!(*it)[1].str().starts_with("Java_")) names.insert((*it)[1].str());
  }
  return names;
}

TEST(MisuseTableTest, HasARowForEveryExportAndNoOther) {
  const std::set<std::string> exported = ExportedFunctions();
  ASSERT_GT(exported.size(), 200u) << VESK_EXPORTS_MAP;
  std::set<std::string> rows;
  for (const Row& row : AllRows()) {
    EXPECT_TRUE(rows.insert(row.function).second) << row.function << " has two rows";
    EXPECT_FALSE(row.cases.empty()) << row.function << " has no cases";
  }
  for (const std::string& function : exported) {
    EXPECT_TRUE(rows.contains(function)) << function << " is exported and has no row";
  }
  for (const std::string& function : rows) {
    EXPECT_TRUE(exported.contains(function)) << function << " has a row and is not exported";
  }
}

}  // namespace
}  // namespace vesk::fs::test::misuse

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
    vesk::fs::test::misuse::RunCase(argv[2], std::strtoul(argv[3], nullptr, 10));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
