// The commands that script what the rows of puts and gets answer.

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "dbserver.pb.h"
#include "standin/cluster/commands.h"
#include "standin/cluster/tables/row_procedures.h"

namespace vesk::fs::standin::tables {
namespace {

// Reads a server, a call and a count, then the options, then the statuses: "all put 2 from-last 0
// 13" scripts two puts on any server with the statuses 0 and 13 and fromLast set. The script is
// added at the end, once its words have passed, so that a wrong command adds nothing.
standin::Table ScriptRowStatuses(Cluster& cluster, Words& words) {
  const std::string& server = words.Text();
  const std::string& operation = words.Text();
  static const std::map<std::string, uint16_t, std::less<>> kProcedures = {
      {"put", PutProc},
      {"get", GetProc},
      {"increment", IncrementProc},
      {"append", AppendProc},
      {"check-and-put", CheckAndPutProc},
      {"update", UpdateAndGetProc},
      {"json-update", JsonUpdateAndGetProc}};
  const auto procedure = kProcedures.find(operation);
  if (procedure == kProcedures.end()) throw std::invalid_argument("a row call");
  RowFaults::Script script = {
      .procedure = procedure->second,
      .machine = server == "all" ? nullptr : &cluster.MachineNamed(server),
      .count = words.Number<int>(),
  };
  while (!words.empty()) {
    const std::string& status = words.Text();
    // Put tells Strike its table and knows kUnanswered; Get, CheckAndPut and UpdateAndGet do
    // neither.
    if ((status == "none" || status == "table") && script.procedure != PutProc) {
      throw std::invalid_argument(status + ": puts");
    }
    // Each option once, before the statuses.
    const bool option = status == "from-last" || status == "table";
    if (option && (!script.statuses.empty() || (status == "table" && script.table) ||
                   (status == "from-last" && script.fromLast))) {
      throw std::invalid_argument(status + ": once, before the statuses");
    }
    if (status == "from-last") {
      script.fromLast = true;
      continue;
    }
    if (status == "table") {
      // The path is the next word, taken here so that the loop does not read it as a status.
      const Node& node = TakeNodeOfType(cluster.store, words, FTKvstore);
      if (!cluster.tables.FindTable(node.fid)) throw std::invalid_argument("no table");
      script.table = node.fid;
      continue;
    }
    script.statuses.push_back(status == "none" ? RowFaults::kUnanswered : ToNumber<int>(status));
  }
  if (script.count < 1 || script.statuses.empty()) {
    throw std::invalid_argument("a count and at least one status");
  }
  cluster.tables.rowFaults.scripts.push_back(std::move(script));
  return {};
}

// Ends the scripts that have calls left to strike, all or those of one table's puts, and tells how
// many there were.
standin::Table ClearRowStatuses(Cluster& cluster, Words& words) {
  std::optional<Fid> table;
  if (!words.empty()) {
    if (words.Text() != "table") throw std::invalid_argument("table PATH");
    table = TakeNodeOfType(cluster.store, words, FTKvstore).fid;
    if (!words.empty()) throw std::invalid_argument("table PATH");
  }
  // When a table is named, scripts without one stay, as they are not tied to its puts.
  const size_t left = std::erase_if(cluster.tables.rowFaults.scripts, [&](const auto& script) {
    return !table || (script.table && *script.table == *table);
  });
  return {RowOf(left)};
}

// The limit holds for later gets until it is set again. Get takes back a row that would pass it
// and answers EFBIG, but goes on with the next: under a limit of 100, rows of 60, 50 and 30 bytes
// return the first and the third, 90 bytes together.
standin::Table LimitGetReplies(Cluster& cluster, Words& words) {
  cluster.tables.rowFaults.getReplyBytes = words.Number<size_t>();
  return {};
}

// What the process holds in memory, so that a benchmark can weigh what the rows cost.
standin::Table ResidentMemory(Cluster&, Words&) {
  // Words are read until the label, and the word after it is the number. Where the file cannot be
  // opened, the loop ends at once and the throw below is reached.
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    if (word == "VmRSS:") {
      uint64_t kibibytes = 0;
      status >> kibibytes;
      return {RowOf(kibibytes)};
    }
  }
  throw std::runtime_error("no resident size");
}

constexpr Command kCommands[] = {
    {"row-status",
     "SERVER|all put|get|increment|append|check-and-put|update|json-update COUNT [from-last] "
     "[table PATH] STATUS|none...",
     ScriptRowStatuses},
    {"clear-row-status", "[table PATH] -> SCRIPTS LEFT", ClearRowStatuses},
    {"get-reply-size", "BYTES (0: no limit)", LimitGetReplies},
    {"resident", "-> KIB", ResidentMemory},
};

}  // namespace

// The span stays valid for the life of the process, as the table has static storage.
std::span<const Command> RowCommands() { return kCommands; }

}  // namespace vesk::fs::standin::tables
