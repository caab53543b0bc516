/*
 * Turns a test's faults, request queries and stop or restart calls into worded commands on the
 * control connection, and parses the reply tables back into numbers and Request records.
 * Single-procedure faults go through Set(), whose reply carries the id that the returned Fault
 * sends with its later commands. Row-status scripts, the limit on get replies and the refusal of
 * newer procedures are plain commands that return no Fault. The waiting methods ask for a count
 * again and again until it is reached, and throw when WaitFor gives up.
 */
#include "cluster_fixture/servers.h"

#include "cluster_fixture/control.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

// "4,5,6"
std::vector<uint32_t> Numbers(const std::string& list) {
  std::vector<uint32_t> numbers;
  // An empty list skips the loop and gives no numbers. For "4,56" the first pass takes [0, 1) and
  // moves to 2; the second finds no comma, takes "56" up to the end and moves to 5, past the size
  // of 4.
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    numbers.push_back(static_cast<uint32_t>(std::stoul(list.substr(at, end - at))));
    at = end + 1;
  }
  return numbers;
}

}  // namespace

// A second command for a fault that is already set, so chain it before making the call that should
// hit the fault.
Fault& Fault::ThenStop() {
  control_->Ask("then-stop", id_);
  return *this;
}

int Fault::hits() const { return std::stoi(control_->Ask("hits", id_)[0][0]); }

int Fault::unsettled() const { return std::stoi(control_->Ask("unsettled", id_)[0][0]); }

// Passes on `count` hits or more, so it doesn't prove that there were no further ones.
void Fault::AwaitHits(int count) const {
  if (!WaitFor([&] { return hits() >= count; })) throw std::runtime_error("the fault never hit");
}

void Fault::Release() { control_->Ask("release", id_); }

std::vector<Request> Servers::Requests(Procedure procedure) const {
  std::vector<Request> requests;
  // The row is taken by mutable reference so that its message and data can be moved out instead of
  // copied.
  for (Row& row : control_->Ask("requests", name_, procedure.program, procedure.id)) {
    // The columns are read by position, so their order must match what the control process sends.
    // A number that doesn't parse throws from the std::sto* call.
    requests.push_back({.server = row[0],
                        .program = static_cast<uint16_t>(std::stoi(row[1])),
                        .procedure = static_cast<uint16_t>(std::stoi(row[2])),
                        .uid = std::stoll(row[3]),
                        .status = std::stoi(row[4]),
                        .requestData = std::stoul(row[5]),
                        .replyData = std::stoul(row[6]),
                        .message = std::move(row[7]),
                        .data = std::move(row[8]),
                        .claimedUid = std::stoll(row[9]),
                        .claimedGids = Numbers(row[10]),
                        .isReplOp = row[11] == "1",
                        .arrival = std::stoull(row[12])});
  }
  return requests;
}

size_t Servers::Count(Procedure procedure) const {
  return std::stoul(control_->Ask("count", name_, procedure.program, procedure.id)[0][0]);
}

void Servers::AwaitCount(Procedure procedure, size_t count) const {
  if (!WaitFor([&] { return Count(procedure) >= count; })) {
    throw std::runtime_error("the requests never came");
  }
}

Fault Servers::FailNext(Procedure procedure, int status, Times times) const {
  return Set("fail", procedure, times, Word(status));
}

Fault Servers::AnswerNextWithBytes(Procedure procedure, const std::string& reply,
                                   Times times) const {
  return Set("answer", procedure, times, reply);
}

Fault Servers::RejectNext(Procedure procedure, Times times) const {
  return Set("reject", procedure, times);
}

Fault Servers::DisconnectNext(Procedure procedure, Times times) const {
  return Set("disconnect", procedure, times);
}

void Servers::RefuseNewerProcedures() const { control_->Ask("refuse-newer", name_); }

void Servers::ScriptPutRowStatuses(const std::vector<int>& statuses, int puts) const {
  Row words;
  // With statuses {0, kUnansweredRow, 5} and 2 puts, the command ends in "put 2 0 none 5": AskWith
  // places these words after the fixed ones.
  for (const int status : statuses) {
    words.push_back(status == kUnansweredRow ? "none" : std::to_string(status));
  }
  control_->AskWith(words, "row-status", name_, "put", puts);
}

void Servers::ScriptRowStatuses(std::string_view operation, const std::vector<int>& statuses,
                                int calls) const {
  Row words;
  for (const int status : statuses) words.push_back(std::to_string(status));
  control_->AskWith(words, "row-status", name_, std::string(operation), calls);
}

void Servers::ScriptTablePutRowStatuses(const std::string& path, const std::vector<int>& statuses,
                                        bool fromLast) const {
  Row words;
  // The optional word must precede "table" and the path, because the statuses take up the rest of
  // the command, as in "put 1 from-last table /t 0 5".
  if (fromLast) words.push_back("from-last");
  words.insert(words.end(), {"table", path});
  for (const int status : statuses) words.push_back(std::to_string(status));
  control_->AskWith(words, "row-status", name_, "put", 1);
}

// Goes by the table's path alone and sends no server name, unlike the script that it clears.
// Returns the number in the reply.
int Servers::ClearTablePutRowStatuses(const std::string& path) const {
  return std::stoi(control_->Ask("clear-row-status", "table", path)[0][0]);
}

// Sends no server name either, so calling it on one server doesn't narrow the limit to that
// server.
void Servers::LimitGetReplies(size_t bytes) const { control_->Ask("get-reply-size", bytes); }

Fault Servers::HoldNext(Procedure procedure, Times times) const {
  return Set("hold", procedure, times);
}

Fault Servers::HoldNextWithItsLine(Procedure procedure, Times times) const {
  return Set("hold-line", procedure, times);
}

Fault Servers::HoldNextReply(Procedure procedure, Times times) const {
  return Set("hold-reply", procedure, times);
}

Fault Servers::DelayNextReply(Procedure procedure, std::chrono::milliseconds delay,
                              Times times) const {
  // The parameter's type fixes the unit: a caller's 2 s converts to 2000 before it becomes a word.
  return Set("delay", procedure, times, Word(delay.count()));
}

Fault Servers::DropNextReply(Procedure procedure, Times times) const {
  return Set("drop", procedure, times);
}

Fault Servers::DamageNextCheckWord(Procedure procedure, Times times) const {
  return Set("damage", procedure, times);
}

Fault Servers::ShortenNextRead(size_t missing, Times times) const {
  constexpr Procedure kReads{ProgramId::FileServer, 22};  // FileReadProc, without its schema.
  return Set("shorten", kReads, times, Word(missing));
}

// ---- For the table client. ----

Fault Servers::ShortenNextReplyData(Procedure procedure, size_t missing, Times times) const {
  return Set("shorten", procedure, times, Word(missing));
}

Fault Servers::Set(const char* kind, Procedure procedure, Times times,
                   const std::string& argument) const {
  // The argument is sent for every kind, also for those whose callers give none, so the command
  // always has the same number of words.
  const Table id = control_->Ask("fault", kind, name_, procedure.program, procedure.id, times.count,
                                 times.after, argument);
  return Fault(*control_, id[0][0]);
}

void ClusterServer::Stop() const { control_->Ask("stop", name_); }

void ClusterServer::Restart() const { control_->Ask("restart", name_); }

}  // namespace vesk::fs::test
