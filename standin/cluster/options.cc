/*
 * Turns the command line into `Options`, or throws std::invalid_argument with text for the user.
 * `Parser` eats the words from the front, one option at a time, and checks the home and the name
 * once all are read. An option given twice keeps its last value.
 */
#include "standin/cluster/options.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "standin/cluster/failure.h"

namespace vesk::fs::standin {

const char kUsage[] = R"(Usage: standin-cluster --home DIR [OPTION ...] [-- COMMAND ...]
       standin-cluster --home DIR [--name NAME] --tell WORD ...

Runs a cluster on the loopback interface and makes DIR its installation root. With a command, runs
that with VESK_HOME set and exits with its status; without, prints "ready" and runs until SIGTERM.

  --name NAME        the cluster's name (standin); clusters of different names may share DIR
  --radis N          RADIs (1)
  --file-servers N   file servers (3)
  --replicas N       copies of each container, as far as there are servers (3)
  --secure           demand tickets, and seal frames and file data
  --remote           make clients take the network road in place of shared memory
  --local-node       put fs0 on port 5660 and number containers from 1, so that a client of the
                     node's own file server finds the root container there
  --record           keep the requests, for `--tell requests`
  --tell WORD ...    give a command to the cluster that runs in DIR; `--tell help` lists them.
                     In the words and in the answer, \xNN stands for a byte
)";

namespace {

constexpr int kMaxServers = 100;

// A name is a word of the cluster list, and a directory that is removed with all that it holds.
bool IsClusterName(std::string_view name) {
  // Refusing a leading dot and any slash rules out "." and ".." and keeps the directory directly
  // inside its parent. White space and "#" would break up the word in the cluster list.
  return !name.empty() && !name.starts_with('.') &&
         name.find_first_of(" \t\r\n/#") == std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::span<char* const> arguments) : rest_(arguments) {}

  Options Run() {
    while (!rest_.empty()) TakeOption();
    // Help needs neither a home nor a good name. An unknown option still throws, since all words
    // have been read by now.
    if (options_.help) return options_;
    if (options_.home.empty()) throw std::invalid_argument("--home is missing");
    if (!IsClusterName(options_.name)) {
      throw std::invalid_argument("'" + options_.name + "' cannot be a cluster's name");
    }
    // Fixes a relative path against the directory the program was started in.
    options_.home = std::filesystem::absolute(options_.home);
    return options_;
  }

 private:
  void TakeOption() {
    flag_ = Take();
    if (flag_ == "--home") {
      options_.home = Take();
    } else if (flag_ == "--name") {
      options_.name = Take();
    } else if (flag_ == "--radis") {
      options_.radis = TakeCount();
    } else if (flag_ == "--file-servers") {
      options_.fileServers = TakeCount();
    } else if (flag_ == "--replicas") {
      options_.replicas = TakeCount();
    } else if (flag_ == "--secure") {
      options_.secure = true;
    } else if (flag_ == "--remote") {
      options_.remote = true;
    } else if (flag_ == "--local-node") {
      options_.localNode = true;
    } else if (flag_ == "--record") {
      options_.record = true;
    } else if (flag_ == "--help") {
      options_.help = true;
    } else if (flag_ == "--tell") {
      // Takes every word that is left, even those that look like options: "--tell help --secure"
      // gives two words and does not turn on `secure`.
      options_.tell = TakeRest();
    } else if (flag_ == "--") {
      options_.command = TakeRest();
    } else {
      throw std::invalid_argument("unknown option '" + flag_ + "'");
    }
  }

  // `flag_` still holds the option whose value is missing, for the message. When the option itself
  // is taken, Run has made sure that a word is left.
  std::string Take() {
    if (rest_.empty()) throw std::invalid_argument("something must follow '" + flag_ + "'");
    const char* argument = rest_.front();
    rest_ = rest_.subspan(1);
    return argument;
  }

  int TakeCount() {
    const int count = ToNumber<int>(Take());
    if (count < 1 || count > kMaxServers) {
      throw std::invalid_argument(flag_ + " takes 1 to " + std::to_string(kMaxServers));
    }
    return count;
  }

  std::vector<std::string> TakeRest() {
    // The first Take throws if nothing follows, so "--" or "--tell" without words is an error. An
    // empty `command` or `tell` therefore means that the option was not given.
    std::vector<std::string> words = {Take()};
    while (!rest_.empty()) words.push_back(Take());
    return words;
  }

  std::span<char* const> rest_;
  std::string flag_;
  Options options_;
};

}  // namespace

Options Options::Parse(std::span<char* const> arguments) { return Parser(arguments).Run(); }

}  // namespace vesk::fs::standin
