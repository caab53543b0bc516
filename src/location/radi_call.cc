#include "location/radi_call.h"

#include <cerrno>

#include "base/clock.h"
#include "location/backoff.h"
#include "location/radi_connection.h"
#include "location/settings.h"

namespace vesk::fs {
namespace {

constexpr int kSoftMountBusyTries = 3;

bool IsTicketError(int err) { return err == kErrNoTicket || err == kErrInvalidTicket; }

// One RadiCall under way. Each On... step deals with one kind of try and returns whether another
// is to follow.
class RadiLoop {
 public:
  using Pace = RadiCall::Pace;
  using Patience = RadiCall::Patience;
  using Target = RadiCall::Target;

  RadiLoop(const RadiCall& call, RadiConnection& connection)
      : call_(call), connection_(connection), needsMaster_(call.target == Target::kMaster) {}

  RadiOutcome Run(const RadiCall::MessageLite& req, RadiCall::MessageLite* resp,
                  const std::function<int()>& readStatus) {
    do {
      last_.radi = call_.checksClusterList ? connection_.ChooseRadi(needsMaster_)
                                           : connection_.GetCurrentRadiBindingLocked(needsMaster_);
      last_.err = connection_.SendReqToRADI(last_.radi, call_.procedure, req, resp);
      last_.status = last_.answered() ? readStatus() : 0;
      last_.numTries = numTries_;
      if (call_.onTry) call_.onTry(last_);
    } while (OnTry());
    return last_;
  }

 private:
  bool OnTry() {
    if (last_.radi == nullptr) return false;  // No waiting fills an empty list.
    if (IsTicketError(last_.err) && call_.onTicketError) {
      call_.onTicketError(last_.err);
      return false;
    }
    if (!last_.answered()) return OnNoReply();
    if (last_.status == EROFS) return OnNotMaster();
    if (last_.status == ESRCH) return OnBusy();
    if (last_.status == kErrServerRetry && call_.honoursServerRetry) return OnServerRetry();
    return false;
  }

  bool OnNoReply() {
    if (!FailOver()) {
      if (call_.pace == Pace::kAlwaysPause) FastBackoff();
      return false;
    }
    NoteSoftFailover();
    if (call_.pace == Pace::kHeartbeat) {
      HeartbeatBackoff();
    } else if (hardMount() || !IsBrisk()) {
      FastBackoff();
    }
    return MayRepeat();
  }

  bool OnNotMaster() {
    if (call_.target == Target::kCurrentThenMaster) needsMaster_ = true;
    if (!FailOver()) return false;
    NoteSoftFailover();
    return MayRepeat();
  }

  bool OnBusy() {
    connection_.SetHardMountUnlessDisabled();
    if (call_.countsBusyTries) ++numTries_;
    if (!hardMount() && call_.patience == Patience::kEveryRadiUnlessBusy &&
        numTries_ >= kSoftMountBusyTries) {
      return false;
    }

    if (call_.pace == Pace::kStartUp && IsHardMountDisabled()) {
      Backoff(/*growing=*/true);
      return !allChecked_;
    }
    if (!needsMaster_) return FailOver() && MayRepeat();

    if (call_.pace == Pace::kHeartbeat) {
      HeartbeatBackoff();
    } else if (IsBrisk()) {
      FastBackoff();
    } else {
      Backoff(hardMount());
    }
    return MayRepeat();
  }

  bool OnServerRetry() {
    ++numTries_;
    return FailOver() && MayRepeat();
  }

  // False when a soft mount has no RADI left to try.
  bool FailOver() {
    allChecked_ = connection_.MoveToNextRadi(last_.radi, &numTries_, needsMaster_);
    last_.exhausted = allChecked_ && !hardMount();
    return !last_.exhausted;
  }

  void NoteSoftFailover() const {
    if (!hardMount() && call_.onFailover) call_.onFailover(last_);
  }

  void Backoff(bool growing) const {
    TRACE(Cidcache, Info, "Backoff in function %s at %d numTries %d hardMount %d", call_.function,
          __LINE__, numTries_, hardMount());
    RadiBackoff(numTries_, growing);
  }

  // Short while some RADI has yet to be tried.
  void FastBackoff() const {
    TRACE(Cidcache, Info, "FastBackoff in function %s at %d numTries %d hardMount %d",
          call_.function, __LINE__, numTries_, hardMount());
    if (allChecked_) {
      TRACE(Cidcache, Debug, "RadiFastBackoff: doing regular backoff");
      RadiBackoff(numTries_, hardMount());
    } else {
      SleepOneSecond("RadiFastBackoff");
    }
  }

  void HeartbeatBackoff() const { SleepOneSecond("RadiMinBackOff for YELKGateway"); }

  void SleepOneSecond(const char* name) const {
    TRACE(Cidcache, Debug, "%s: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds", name,
          numTries_, hardMount(), 1);
    BackoffSleep(1s);
  }

  bool hardMount() const { return connection_.hardMount(); }
  bool MayRepeat() const { return hardMount() || call_.patience != Patience::kOneTry; }
  bool IsBrisk() const { return call_.pace == Pace::kBrisk || call_.pace == Pace::kStartUp; }

  const RadiCall& call_;
  RadiConnection& connection_;
  bool needsMaster_;
  bool allChecked_ = false;
  int numTries_ = 0;
  RadiOutcome last_;
};

}  // namespace

bool RadiTry::unreachable() const { return !answered() && !IsTicketError(err); }

bool RadiTry::saysTryAgain() const {
  return status == ESRCH || status == EROFS || status == kErrServerRetry;
}

RadiOutcome RadiCall::Run(RadiConnection& connection, const MessageLite& req, MessageLite* resp,
                          const std::function<int()>& readStatus) const {
  return RadiLoop(*this, connection).Run(req, resp, readStatus);
}

}  // namespace vesk::fs
