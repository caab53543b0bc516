#include "client/server_call.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "base/check.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "base/string_printf.h"
#include "client/client_stats.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "fileserver.pb.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

bool IsProfiling() { return TRACE_ENABLED(ClntProfileRpc, Debug); }

// A trace record cuts each string short, so a long text goes in as several.
std::string_view TracePiece(std::string_view text, size_t index) {
  constexpr size_t kPieceSize = 63;
  return text.substr(std::min(index * kPieceSize, text.size()), kPieceSize);
}

// What parts the fid from the rest of a profile line.
const char* ProfileGap(uint16_t progId, uint16_t procId) {
  const bool narrow = progId == ProgramId::FileServer &&
                      (procId == FileClusterScanProc || procId == TieredDataPurgeProc ||
                       procId == GetInodeAttributesProc);
  return narrow ? " " : "  ";
}

std::string PeerOf(const Attempt& attempt) {
  return FormatServerAddress(attempt.binding->GetPeer());
}

}  // namespace

// The messages of one Send.
struct ServerCall::Exchange {
  const RpcThr::MessageLite& request;
  RpcThr::MessageLite* response;
  StatusReader status;
};

ServerCall::ServerCall(TulmClient* client, uint16_t procId, const Fid& fid, CallMode mode)
    : client_(client),
      fid_(fid),
      mode_(mode),
      isUpdate_(mode == kUpdate),
      progId_(ProgramId::FileServer),
      procId_(procId) {}

ServerCall& ServerCall::Profile(const char* format, ...) {
  if (IsProfiling()) {
    va_list args;
    va_start(args, format);
    profile_ = StringVPrintf(format, args);
    va_end(args);
  }
  return *this;
}

ServerCall& ServerCall::KeepsAnswer(int err) {
  int* free = std::ranges::find(keptAnswers_, 0);
  VESK_CHECK(err != 0 && free != std::end(keptAnswers_));
  *free = err;
  return *this;
}

int ServerCall::AddCredentials(CredentialsMsg* creds) {
  return client_->AddCredentials(creds, userName_, sattr_);
}

int ServerCall::Run(const RpcThr::MessageLite& request, RpcThr::MessageLite* response,
                    StatusReader status) {
  const Exchange exchange{request, response, status};
  // A soft mount's tries, their pauses and the calls made on the way end within the time-out set;
  // a hard mount waits for its servers as long as they take.
  const int seconds = client_->cidCache().hardMount() ? 0 : Settings().rpcTimeoutSeconds.load();
  const CallDeadline deadline(seconds > 0 ? DeadlineAfter(std::chrono::seconds(seconds))
                                          : Deadline::max());
  Attempt previous;
  // The step back to an older procedure counts as no try, but a request may have no older form.
  int refusals = 0;
  for (int number = 0;; ++number) {
    Attempt attempt{.number = number, .procId = CurrentProcedure()};
    if (int err = ChooseServer(previous, &attempt)) {
      return negateNoServer_ && noServerFound_ ? -std::abs(err) : std::abs(err);
    }
    if (int err = Try(exchange, &attempt)) return std::abs(err);
    if (attempt.result == 0) return 0;

    const int limit = client_->TryLimit();
    if (numTries_ >= limit) return std::abs(attempt.result);
    if (MonotonicClock::now() >= CallDeadline::OfThisThread()) return ETIMEDOUT;
    if (attempt.err == ENOSYS && TulmClient::HasOlderProcedure(progId_, attempt.procId) &&
        ++refusals >= limit) {
      return ENOSYS;
    }
    previous = std::move(attempt);
  }
}

// The rule of unknown_outcome.h, for the call's own answer: the answer to a copy may be to the
// state that the first try left (ENOENT to a rename that it made), and running out of tries (a
// retry asked for, a stale handle, no space) is no sign that it did nothing. The caller may keep an
// answer, and then applies the rule itself. A failure stands as it is where no try may have run:
// each try was refused or answered, or surely never left (EACCES, ENOENT, the soft mount's EAGAIN,
// no server), so nothing was done. So does one of a call that changes nothing.
int ServerCall::Settle(int err) {
  const bool kept = std::ranges::find(keptAnswers_, err) != std::end(keptAnswers_);
  if (mode_ == kRead || changesNothing_ || kept) return err;
  const int told = OutcomeOnceTried(err, aTryMayHaveRun());
  if (told != ETIMEDOUT || !aTryMayHaveRun()) return told;
  if (!outcomeUnknown_) {
    TRACE(Client, Err,
          "rpc %lld.%lld, fid %llu.%llu.%llu, failed %lld after a try that may have been carried "
          "out without a reply; its outcome is not known",
          progId_, procId_, FID_ARGS(fid_), err);
  }
  outcomeUnknown_ = true;
  return told;
}

int ServerCall::ChooseServer(const Attempt& previous, Attempt* attempt) {
  if (stayWithGateway_ && previous.result == kErrGatewayRetry) {
    attempt->binding = previous.binding;
    attempt->serverId = previous.serverId;
    return 0;
  }
  int err = 0;
  attempt->binding = FindServer(attempt, &err);
  // A master that cannot be found is one that has failed. The failed search may have dropped the
  // container from the cache, so a replica is found first, which brings it back.
  if (attempt->binding == nullptr && replicasOfSnapshots_ && isUpdate_ && !bindToMaster_) {
    int replicaErr = 0;
    int serverId = 0;
    RpcBinding* replica =
        client_->cidCache().GetBinding(fid_.cid, /*isUpdate=*/false, &serverId, &replicaErr);
    if (replica != nullptr && client_->cidCache().IsSnapOrMirror(fid_.cid)) {
      isUpdate_ = false;
      attempt->binding = replica;
      attempt->serverId = serverId;
    }
  }
  noServerFound_ = attempt->binding == nullptr;
  if (!noServerFound_) {
    // A read leaves a server whose addresses were removed for another; when the next is such a
    // server too, no replica is left that the call could reach.
    if (attempt->number > 0 && attempt->binding->AddressesRemoved()) return ECONNREFUSED;
    return 0;
  }
  if (err == 0) err = EAGAIN;  // Sending nothing never passes for success.
  if (!ownTraces_) {
    TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
          progId_, attempt->procId, fid_.cid, FID_ARGS(fid_));
  }
  return err;
}

RpcBinding* ServerCall::FindServer(Attempt* attempt, int* err) {
  return client_->cidCache().GetBinding(fid_.cid, toMaster(), &attempt->serverId, err);
}

bool ServerCall::MayMoveToReplica() {
  return replicasOfSnapshots_ && isUpdate_ && !bindToMaster_ &&
         client_->cidCache().IsSnapOrMirror(fid_.cid);
}

uint16_t ServerCall::CurrentProcedure() const {
  if (progId_ == ProgramId::FileServer && !client_->useSUProc()) {
    if (procId_ == MkdirSUProc) return MkdirProc;
    if (procId_ == SetattrSUProc) return SetattrProc;
  }
  return procId_;
}

// Leaves the verdict in `attempt->result`. A non-zero result is a hook's, and ends the call.
int ServerCall::Try(const Exchange& exchange, Attempt* attempt) {
  if (hooks_ != nullptr) {
    if (int err = hooks_->Prepare(*attempt)) return err;
  }
  earlierTryMayHaveRun_ = earlierTryMayHaveRun_ || lastTryMayHaveRun_;
  const bool timed = Settings().slowOpsTraceThreshold > 0 || IsProfiling();
  const uint64_t startMicros = timed ? MonotonicMicros() : 0;

  if (skipAliveTest_ || client_->cidCache().IsServerAlive(attempt->serverId)) {
    Transmit(exchange, attempt);
  } else {
    attempt->err = EAGAIN;
  }
  if (hooks_ != nullptr) {
    if (int err = hooks_->Inspect(*attempt)) return err;
  }
  lastTryMayHaveRun_ = MayHaveBeenCarriedOut(*attempt);
  if (notRepeatable_ && lastTryMayHaveRun_) {
    TRACE(Client, Err,
          "rpc %lld.%lld to %s, fid %llu.%llu.%llu, failed err %lld after it went out; its "
          "outcome is not known, and it is not sent again",
          progId_, attempt->procId, PeerOf(*attempt), FID_ARGS(fid_), attempt->err);
    outcomeUnknown_ = true;
    attempt->result = ETIMEDOUT;
    if (hooks_ != nullptr) hooks_->Finish(*attempt);
    return ETIMEDOUT;
  }
  if (attempt->err != 0 && toMaster() && attempt->binding->AddressesRemoved()) {
    // The master can be reached at no address that this process may use: waiting for it, or
    // reporting it to the RADI as failed, cannot help, on a hard mount as on a soft one.
    attempt->result = ECONNREFUSED;
    if (hooks_ != nullptr) hooks_->Finish(*attempt);
    return ECONNREFUSED;
  }
  if ((attempt->err != 0 || attempt->status != 0) && MayMoveToReplica()) isUpdate_ = false;
  attempt->result =
      client_->HandleRpcReply(attempt->err, attempt->status, progId_, attempt->procId,
                              attempt->binding, attempt->serverId, fid_, isUpdate_, &numTries_);

  if (timed) {
    attempt->elapsedMillis = (MonotonicMicros() - startMicros) / 1000;
    if (!ownTraces_) TraceTiming(*attempt);
  }
  if (hooks_ != nullptr) hooks_->Finish(*attempt);
  return 0;
}

// A refusal (the procedure unknown, the ticket refused) is no reply that the server could have
// carried the call out before; anything else that ends a call sent whole may be.
bool ServerCall::MayHaveBeenCarriedOut(const Attempt& attempt) const {
  const int err = attempt.err;
  return err != 0 && attempt.requestSent && err != ENOSYS && err != kErrNoTicket &&
         err != kErrInvalidTicket;
}

void ServerCall::Transmit(const Exchange& exchange, Attempt* attempt) {
  const uint16_t procId = attempt->procId;
  if (!ownTraces_) {
    TRACE(Client, Debug, "Rpc: %s to Fileserver: %s for fid: %llu.%llu.%llu",
          traceName_ != nullptr ? traceName_ : FSProg_Name(procId).c_str(), PeerOf(*attempt),
          FID_ARGS(fid_));
  }
  const uint16_t wireProcId = attempt->local ? procId | RpcThr::kDoNotTimeout : procId;
  ClientStatsRpcStart(progId_, procId);
  attempt->data.requestSent = &attempt->requestSent;
  attempt->err = RpcThr::SendRequest(attempt->binding, progId_, wireProcId, exchange.request,
                                     exchange.response, attempt->data);
  ClientStatsRpcEnd(progId_, procId);
  if (attempt->err == 0) attempt->status = exchange.status(*exchange.response);
}

void ServerCall::TraceTiming(const Attempt& attempt) const {
  const int threshold = Settings().slowOpsTraceThreshold;
  if (threshold > 0 && attempt.elapsedMillis >= static_cast<uint64_t>(threshold)) {
    TRACE(Client, Err, "RPC %lld.%lld to server %s took %lld ms", progId_, attempt.procId,
          PeerOf(attempt), attempt.elapsedMillis);
  }
  TRACE(ClntProfileRpc, Debug,
        "Profile: CltRpcDone: server %s took %ld msec error %d FID %llu.%llu.%llu%s%s%s%s%s",
        PeerOf(attempt), attempt.elapsedMillis, attempt.result, FID_ARGS(fid_),
        ProfileGap(progId_, attempt.procId), TracePiece(profile_, 0), TracePiece(profile_, 1),
        TracePiece(profile_, 2), TracePiece(profile_, 3));
}

}  // namespace vesk::fs
