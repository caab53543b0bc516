/*
 * Answers commands on a control socket. One thread accepts connections and gives each a thread of
 * its own, where Converse sends one answer per command in the order received. Run looks the
 * command up by name and executes it under the cluster's mutex, so commands from different
 * connections do not overlap. Answer turns exceptions into a reply, so a failed command does not
 * end the conversation.
 */
#include "standin/cluster/commands.h"

#include <thread>

#include "standin/cluster/streams/stream_commands.h"
#include "standin/cluster/streams/stream_procedures.h"
#include "standin/cluster/tables/bulk_import.h"
#include "standin/cluster/tables/row_procedures.h"
#include "standin/cluster/tables/table_commands.h"

namespace vesk::fs::standin {
namespace {

Table Run(Cluster& cluster, const std::string& name, Words& words) {
  Table help;
  for (const auto commands :
       {ServerCommands(), StoreCommands(), tables::TableCommands(), tables::RowCommands(),
        tables::BulkImportCommands(), streams::StreamCommands(), streams::ConsumerCommands()}) {
    for (const Command& command : commands) {
      // The help is gathered during the search, so it is complete only when no command matched.
      help.push_back({command.name, command.usage});
      if (name != command.name) continue;
      const std::lock_guard lock(cluster.mutex);
      return command.run(cluster, words);
    }
  }
  if (name != "help") throw std::invalid_argument("no such command");
  return help;
}

Table Answer(Cluster& cluster, const Row& command) {
  try {
    Words words(command);
    const std::string& name = words.Text();
    Table answer = Run(cluster, name, words);
    // Success is told by this first row; a failure is a single row with the message.
    answer.insert(answer.begin(), Row{ControlSocket::kOk});
    return answer;
  } catch (const std::exception& error) {
    std::string start;
    // Names the command by its first two words at most, so long arguments stay out of the message.
    for (size_t i = 0; i < command.size() && i < 2; ++i) start += (i ? " " : "") + command[i];
    return {{start + ": " + error.what()}};
  }
}

void Converse(Cluster& cluster, UniqueFd connection) {
  ControlSocket socket(std::move(connection));
  while (const std::optional<Table> commands = socket.Receive()) {
    for (const Row& command : *commands) socket.Send(Answer(cluster, command));
  }
}

}  // namespace

const std::string& Words::Text() {
  if (empty()) throw std::invalid_argument("too few words");
  // Steps past the word but returns the old first one. The reference stays valid as long as the
  // caller's strings, which Words does not own.
  return std::exchange(rest_, rest_.subspan(1)).front();
}

std::map<std::string, std::string> Words::Settings() {
  std::map<std::string, std::string> settings;
  while (!empty()) {
    const std::string& word = Text();
    const size_t equals = word.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("'" + word + "' is not KEY=VALUE");
    // The first equals sign divides the word, so a=b=c sets a to b=c. A repeated key keeps its
    // last value.
    settings[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return settings;
}

void StartTakingCommands(Cluster& cluster) {
  // The listener is made in the capture, on the caller's thread, so a failure reaches the caller
  // as an exception. The threads are detached and hold a reference, so the cluster must outlive
  // them.
  std::thread([&cluster, listener = ControlSocket::Listen(cluster.installation.stateDirectory())] {
    for (;;) {
      UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) std::thread(Converse, std::ref(cluster), std::move(connection)).detach();
    }
  }).detach();
}

}  // namespace vesk::fs::standin
