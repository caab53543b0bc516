// The one loop through which every request reaches a server of a container:
//
//   UnlinkRequest request;
//   parent.CopyTo(request.mutable_parent());
//   request.set_name(name);
//   UnlinkResponse response;
//   int err = ServerCall(this, UnlinkProc, parent, kUpdate)
//                 .Profile("Unlink File %s", name)
//                 .Send(&request, &response);
#pragma once

#include <cstdint>
#include <string>

#include "client/fid.h"
#include "rpc/rpc_thr.h"

namespace vesk::fs {

class CredentialsMsg;
class SetattrMsg;
class TulmClient;

// An update goes to the container's master; a read to any replica.
enum CallMode : bool { kRead = false, kUpdate = true };

// One try of a call.
struct Attempt {
  // Set before CallHooks::Prepare.
  int number = 0;  // From 0, within one Send.
  RpcBinding* binding = nullptr;
  int serverId = 0;

  // What is sent. Prepare may change these; they start afresh at each try.
  uint16_t procId = 0;
  bool local = false;  // The data goes through the page pool, and the call never times out.
  BulkData data;

  // What came back. Inspect may change these.
  int err = 0;     // Of the transport.
  int status = 0;  // Of the reply; 0 when none came.
  // The whole request went out, so that the server may have carried it out even without a reply.
  bool requestSent = false;

  // Set before CallHooks::Finish.
  int result = 0;  // As HandleRpcReply judged the try.
  // From sending until after the back-off. Measured only while slow calls or profiles are traced.
  uint64_t elapsedMillis = 0;
};

// What a call with bulk data, or with rules of its own, does around each try. A non-zero result
// ends the call with that code at once.
class CallHooks {
 public:
  // The server has been chosen. The request may be changed.
  virtual int Prepare(Attempt& /*attempt*/) { return 0; }
  // The reply or the error has come, and has yet to be judged.
  virtual int Inspect(Attempt& /*attempt*/) { return 0; }
  // The try has been judged, and any back-off is over.
  virtual void Finish(const Attempt& /*attempt*/) {}

 protected:
  ~CallHooks() = default;
};

// Sends a request to a server of a fid's container, and repeats it as TulmClient::HandleRpcReply
// decides. Lives on the stack of one operation, whose thread it blocks; it takes no lock itself.
class ServerCall {
 public:
  // `procId` is of the file server program. MkdirSUProc and SetattrSUProc give way to their plain
  // forms once a server has refused them.
  ServerCall(TulmClient* client, uint16_t procId, const Fid& fid, CallMode mode);

  // ---- Options. What they point to must outlive Send. ----

  // Acts for the user of that name instead of the calling thread; null changes nothing.
  ServerCall& AsUser(const char* userName) { return Set(userName_, userName); }
  // The request creates an object, whose owner in `sattr` is set from the credentials.
  ServerCall& SetOwner(SetattrMsg* sattr) { return Set(sattr_, sattr); }

  // The end of the profile line. Formats nothing unless that line is traced.
  [[gnu::format(printf, 2, 3)]] ServerCall& Profile(const char* format, ...);
  // What traces call the procedure, when that is not its name in FSProg.
  ServerCall& TraceName(const char* name) { return Set(traceName_, name); }
  // The loop traces nothing; the operation has lines of its own.
  ServerCall& OwnTraces() { return Set(ownTraces_, true); }

  // `procId` is of another program than the file server's.
  ServerCall& Program(uint16_t progId) { return Set(progId_, progId); }
  ServerCall& Hooks(CallHooks* hooks) { return Set(hooks_, hooks); }
  // Goes to the master, although failures are handled as those of a read.
  ServerCall& BindToMaster() { return Set(bindToMaster_, true); }
  // Sends even if the server has been marked down since it was chosen.
  ServerCall& SkipAliveTest() { return Set(skipAliveTest_, true); }
  // When a gateway asks for a retry, goes to the same server again.
  ServerCall& StayWithGateway() { return Set(stayWithGateway_, true); }
  // A container of a snapshot or mirror volume is read from any replica once its master has
  // failed a try or cannot be found.
  ServerCall& ReplicasOfSnapshots() { return Set(replicasOfSnapshots_, true); }
  // When no server of the container can be found, Send returns the lookup's error negated.
  ServerCall& NegateNoServer() { return Set(negateNoServer_, true); }
  // The request goes with the credentials that the caller gave it, or with none.
  ServerCall& KeepCredentials() { return Set(keepCredentials_, true); }
  // A second copy of the request could change its outcome (an increment, a conditional change).
  // Once a try may have been carried out and no reply came, the call is not sent again: it ends
  // with ETIMEDOUT, which means that its outcome is not known. A try that surely never reached the
  // server, and one that the server answered with a status, go on as before.
  //
  // Any other update is sent again, and the answer to a copy may be about what the first try did
  // (EEXIST to a second creation, ENOENT to a second removal, a retry asked for until the tries run
  // out): so an update that fails after a try that may have been carried out without a reply ends
  // with ETIMEDOUT too, unless the caller keeps that answer (KeepsAnswer).
  ServerCall& NotRepeatable() { return Set(notRepeatable_, true); }
  // The call changes nothing, although it goes to the master as an update does. Its failures
  // stand as they are, whatever tries went before.
  ServerCall& ChangesNothing() { return Set(changesNothing_, true); }
  // Send returns this failure as it stands even after a try that may have been carried out without
  // a reply: the caller learns from it what that try did (ENOENT to a rename whose target now
  // holds the source, EEXIST to a create whose entry is its own), or carries the work on elsewhere
  // (a stale tablet), and applies OutcomeOnceTried (client/unknown_outcome.h) to it where it does
  // not. Two codes at most.
  ServerCall& KeepsAnswer(int err);

  // ---- Sending ----

  // Returns 0 or a positive error code (see NegateNoServer); `response` holds the last reply
  // either way. 0 always means that a reply has come.
  //
  // A request that has a `creds` field and has not filled it gets the caller's credentials first,
  // unless KeepCredentials says otherwise.
  // The tries of several Sends of one object add up.
  template <typename Request, typename Response>
  [[nodiscard]] int Send(Request* request, Response* response) {
    if constexpr (requires { request->mutable_creds(); }) {
      if (!keepCredentials_ && !request->has_creds()) {
        if (int err = AddCredentials(request->mutable_creds())) {
          request->clear_creds();
          return err;
        }
      }
    }
    return Settle(Run(*request, response, [](const RpcThr::MessageLite& reply) {
      return static_cast<int>(static_cast<const Response&>(reply).status());
    }));
  }

  // Whether Send ended with ETIMEDOUT because a try may have been carried out without a reply: at
  // once for a NotRepeatable call, and for any other update that fails after such a try.
  bool outcomeUnknown() const { return outcomeUnknown_; }
  // Whether a try before the last one may have been carried out without a reply, so that the last
  // one's answer may be to what the first one did (ENOENT to a second removal of a name).
  bool anEarlierTryMayHaveRun() const { return earlierTryMayHaveRun_; }
  // Whether any try, the last one too, may have been carried out without a reply.
  bool aTryMayHaveRun() const { return earlierTryMayHaveRun_ || lastTryMayHaveRun_; }
  // Whether Send failed because no server of the container could be found.
  bool noServerFound() const { return noServerFound_; }
  // Whether the tries go to the master; false once ReplicasOfSnapshots has moved them on.
  bool toMaster() const { return isUpdate_ || bindToMaster_; }

 private:
  using StatusReader = int (*)(const RpcThr::MessageLite& reply);
  struct Exchange;

  template <typename T>
  ServerCall& Set(T& option, T value) {
    option = value;
    return *this;
  }

  int AddCredentials(CredentialsMsg* creds);
  int Run(const RpcThr::MessageLite& request, RpcThr::MessageLite* response, StatusReader status);
  int Settle(int err);
  int ChooseServer(const Attempt& previous, Attempt* attempt);
  RpcBinding* FindServer(Attempt* attempt, int* err);
  bool MayMoveToReplica();
  uint16_t CurrentProcedure() const;
  int Try(const Exchange& exchange, Attempt* attempt);
  bool MayHaveBeenCarriedOut(const Attempt& attempt) const;
  void Transmit(const Exchange& exchange, Attempt* attempt);
  void TraceTiming(const Attempt& attempt) const;

  TulmClient* const client_;
  const Fid fid_;
  const CallMode mode_;
  bool isUpdate_;  // Until ReplicasOfSnapshots moves the tries on.
  uint16_t progId_;
  const uint16_t procId_;

  const char* userName_ = nullptr;
  SetattrMsg* sattr_ = nullptr;
  const char* traceName_ = nullptr;
  std::string profile_;
  CallHooks* hooks_ = nullptr;
  bool ownTraces_ = false;
  bool bindToMaster_ = false;
  bool skipAliveTest_ = false;
  bool stayWithGateway_ = false;
  bool replicasOfSnapshots_ = false;
  bool negateNoServer_ = false;
  bool keepCredentials_ = false;
  bool notRepeatable_ = false;
  bool changesNothing_ = false;
  int keptAnswers_[2] = {};

  int numTries_ = 0;
  bool noServerFound_ = false;
  bool outcomeUnknown_ = false;
  bool earlierTryMayHaveRun_ = false;
  bool lastTryMayHaveRun_ = false;
};

}  // namespace vesk::fs
