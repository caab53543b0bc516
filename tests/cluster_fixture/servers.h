// The servers of a stand-in cluster as a test sees them: what they were asked, and how to make
// them misbehave. These are small handles, valid while their Cluster lives, and thread-safe.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/program_id.h"
#include "base/server_address.h"

namespace vesk::fs {
enum FSProg : int;
namespace radi {
enum RADIProg : int;
}
}  // namespace vesk::fs

namespace vesk::fs::test {

class Control;

// Selects calls. Of the four operations that have two ids, the older id (FileReadProc,
// FileWriteProc, MkdirProc, SetattrProc) selects both and the newer one only itself.
struct Procedure {
  static constexpr uint16_t kAny = 0;

  constexpr Procedure(FSProg id) : Procedure(ProgramId::FileServer, id) {}
  constexpr Procedure(radi::RADIProg id) : Procedure(ProgramId::RADIServer, id) {}
  constexpr Procedure(uint16_t program, uint16_t id) : program(program), id(id) {}

  uint16_t program;
  uint16_t id;
};

inline constexpr Procedure kAnyCall{Procedure::kAny, Procedure::kAny};
inline constexpr Procedure kAnyFileServerCall{ProgramId::FileServer, Procedure::kAny};
inline constexpr Procedure kAnyRadiCall{ProgramId::RADIServer, Procedure::kAny};

// A call that has arrived, answered yet or not.
struct Request {
  std::string server;  // "fs0", "radi1"
  uint16_t program = 0;
  uint16_t procedure = 0;
  int64_t uid = -1;        // Whom the server took the caller for; -1 when it never asked.
  int status = -1;         // What the caller gets, with ECONNRESET and ENOSYS; -1 until then.
  size_t requestData = 0;  // The bytes on the socket behind the request's message.
  size_t replyData = 0;    // Those behind the reply's.
  std::string message;
  std::string data;  // The bytes behind a table server's message, as they arrived.
  // What the message claims: its credentials (-1 when it has none) and whether it replicates.
  int64_t claimedUid = -1;
  std::vector<uint32_t> claimedGids;
  bool isReplOp = false;
  uint64_t arrival = 0;  // The order of arrival over all servers, from 1.

  template <typename Message>
  Message As() const {
    Message parsed;
    if (!parsed.ParseFromString(message)) throw std::runtime_error("not a request of that type");
    return parsed;
  }
};

// How many calls a fault strikes, once it has let `after` calls pass.
struct Times {
  constexpr Times(int count, int after = 0) : count(count), after(after) {}

  int count;
  int after;
};

inline constexpr Times kAlways = INT_MAX;

// A fault that has been set. It stays in force when the handle goes.
class Fault {
 public:
  Fault(Control& control, std::string id) : control_(&control), id_(std::move(id)) {}

  // The server that takes the fault's last hit stops with it.
  Fault& ThenStop();

  int hits() const;
  // Of the calls hit, those not yet answered or cut off.
  int unsettled() const;
  void AwaitHits(int count = 1) const;

  // Ends the fault and lets the calls that it holds go on.
  void Release();

 private:
  Control* control_;
  std::string id_;
};

// One server, or all servers of a cluster. A call meets the oldest fault that selects it, and no
// other: FailNext(p, 3) followed by FailNext(p, 30) answers 3, then 30, then truthfully.
class Servers {
 public:
  // ---- What has arrived, oldest first. ----

  std::vector<Request> Requests(Procedure procedure = kAnyCall) const;
  size_t Count(Procedure procedure = kAnyCall) const;
  void AwaitCount(Procedure procedure, size_t count) const;

  template <typename Message>
  std::vector<Message> Messages(Procedure procedure) const {
    std::vector<Message> messages;
    for (const Request& request : Requests(procedure)) messages.push_back(request.As<Message>());
    return messages;
  }

  template <typename Message>
  Message Last(Procedure procedure) const {
    const std::vector<Request> requests = Requests(procedure);
    if (requests.empty()) throw std::runtime_error("no such request has arrived");
    return requests.back().As<Message>();
  }

  // ---- Faults in place of the call, which has no effect. ----

  Fault FailNext(Procedure procedure, int status, Times times = 1) const;
  template <typename Message>
  Fault AnswerNext(Procedure procedure, const Message& reply, Times times = 1) const {
    return AnswerNextWithBytes(procedure, reply.SerializePartialAsString(), times);
  }
  Fault AnswerNextWithBytes(Procedure procedure, const std::string& reply, Times times = 1) const;
  // The transport's rejection, ENOSYS: the server does not know the procedure.
  Fault RejectNext(Procedure procedure, Times times = 1) const;
  // Closes the connection: ECONNRESET.
  Fault DisconnectNext(Procedure procedure, Times times = 1) const;
  // From now on rejects FileReadMCProc, FileWriteMCProc, MkdirSUProc and SetattrSUProc.
  void RefuseNewerProcedures() const;

  // ---- Faults that hold a call back; other calls pass it. ----

  // The call is carried out only at Fault::Release. Its connection stays open until then; one that
  // is to close meanwhile closes at the release, and the call is not carried out. Nor is it when
  // the client has closed the connection by then.
  Fault HoldNext(Procedure procedure, Times times = 1) const;
  // The same, and the later calls of its connection wait behind it, as on a server that carries
  // out one connection's requests in turn: they go on once it is let go, unless the connection has
  // closed by then.
  Fault HoldNextWithItsLine(Procedure procedure, Times times = 1) const;
  // The call is carried out, and answered at Fault::Release. Without one, the caller times out.
  Fault HoldNextReply(Procedure procedure, Times times = 1) const;
  Fault DelayNextReply(Procedure procedure, std::chrono::milliseconds delay, Times times = 1) const;

  // ---- Faults in the reply to a call that has been carried out. ----

  // Closes the connection in place of the reply: ECONNRESET.
  Fault DropNextReply(Procedure procedure, Times times = 1) const;
  // The fields that are set in `changes` replace those of the reply, or extend its lists.
  template <typename Message>
  Fault AmendNextReply(Procedure procedure, const Message& changes, Times times = 1) const {
    return Set("amend", procedure, times, changes.SerializePartialAsString());
  }
  // Spoils the first block's check word: in the reply to FileReadProc, or on its way in with
  // FileWriteProc, which then fails with EBADE.
  Fault DamageNextCheckWord(Procedure procedure, Times times = 1) const;
  // Sends `missing` bytes less of a read's data over the network than its reply describes.
  Fault ShortenNextRead(size_t missing, Times times = 1) const;

  // ---- For the table client. ----

  // Sends `missing` bytes less of the data behind the reply than its message describes.
  Fault ShortenNextReplyData(Procedure procedure, size_t missing, Times times = 1) const;

  // A put row that is stored but has no status in the reply.
  static constexpr int kUnansweredRow = INT_MIN;
  // The rows of the next `puts` puts answer `statuses` in turn, the last for all that follow. A
  // row that fails the server's own checks keeps its status.
  void ScriptPutRowStatuses(const std::vector<int>& statuses, int puts = 1) const;
  // The same for the rows of gets, the cells of increments, or appends ("get", "increment",
  // "append"), which an append answers with its first status, and for the conditional calls
  // ("check-and-put", whose one status is the call's, "update", "json-update"), whose scripted
  // rows are left unchanged.
  void ScriptRowStatuses(std::string_view operation, const std::vector<int>& statuses,
                         int calls = 1) const;
  // The rows of the next put of the table at `path` answer `statuses` in turn, from its last row
  // back when `fromLast`, the last status for all that follow.
  void ScriptTablePutRowStatuses(const std::string& path, const std::vector<int>& statuses,
                                 bool fromLast) const;
  // Ends the scripted row statuses of the puts of the table at `path` that have calls left to
  // strike; how many scripts they were.
  int ClearTablePutRowStatuses(const std::string& path) const;
  // Rows of a get that would take its reply past `bytes` answer 27; 0 lifts the limit.
  void LimitGetReplies(size_t bytes) const;

 protected:
  Servers(Control* control, std::string name) : control_(control), name_(std::move(name)) {}

  Control* control_;
  std::string name_;

 private:
  Fault Set(const char* kind, Procedure procedure, Times times,
            const std::string& argument = {}) const;
};

// A RADI or a file server.
class ClusterServer : public Servers {
 public:
  ClusterServer(Control& control, std::string name, uint64_t address)
      : Servers(&control, std::move(name)), address_(address) {}

  // "radi0", "fs2". A file server's name is its host name too.
  const std::string& name() const { return name_; }
  uint64_t address() const { return address_; }
  uint32_t ip() const { return IpOf(address_); }
  uint16_t port() const { return PortOf(address_); }

  // A stopped server closes the connection of every call and is listed as unreachable. A master
  // RADI hands over at once; a container's master only when a client reports it.
  void Stop() const;
  void Restart() const;

  bool operator==(const ClusterServer& other) const { return address_ == other.address_; }

 private:
  uint64_t address_;
};

}  // namespace vesk::fs::test
