#pragma once

#include <cstdint>
#include <functional>

#include "base/errors.h"
#include "location/radi_environment.h"
#include "trace/trace.h"

namespace vesk::fs {

class RadiConnection;

// How one try at a RADI went.
struct RadiTry {
  RpcBinding* radi = nullptr;  // Null when there was no RADI to ask.
  int err = 0;                 // The transport's result.
  int status = 0;              // The reply's status; 0 when there was no reply.
  int numTries = 0;            // The tries counted before this one.

  int code() const { return err != 0 ? err : status; }
  bool answered() const { return err == 0; }
  // No reply, for a reason that another RADI or a later try may not share.
  bool unreachable() const;
  bool needsFailover() const { return unreachable() || status == EROFS; }
  // A reply that fails the request for a reason of the procedure's own.
  bool refused() const { return status != 0 && status != ESRCH && status != EROFS; }
  // A reply by which the RADI asks for the request to be repeated.
  bool saysTryAgain() const;
};

// The last try of a call. Its code() is the call's result.
struct RadiOutcome : RadiTry {
  // A soft mount gave up because no RADI was left to try.
  bool exhausted = false;
};

// A request to the RADI, repeated with failover and back-off until it gets a final answer or a
// soft mount gives up. The fields say how one operation differs from the others.
//
// Two statuses mean the same for every procedure: EROFS, this RADI is not the master, and ESRCH, it
// cannot answer yet. The latter makes the connection hard-mounted.
struct RadiCall {
  using MessageLite = google::protobuf::MessageLite;
  using Observer = std::function<void(const RadiTry&)>;

  enum class Target {
    kCurrentThenMaster,  // Any RADI, until one says that the master is needed.
    kCurrent,
    kMaster,
  };

  // How long a soft mount goes on.
  enum class Patience {
    kOneTry,
    kEveryRadi,
    kEveryRadiUnlessBusy,  // But ESRCH ends it from the third try on.
  };

  enum class Pace {
    // One second after a lost try, more once all RADIs have failed or while the master is busy.
    kRegular,
    // The same, also after the lost try with which a soft mount gives up.
    kAlwaysPause,
    // A soft mount hurries through the list, and a busy master is asked every second.
    kBrisk,
    // kBrisk, but a client that may not hard-mount waits for a busy RADI to come up.
    kStartUp,
    // Always one second, lest the sender be taken for dead.
    kHeartbeat,
  };

  template <typename Response>
  RadiOutcome Run(RadiConnection& connection, const MessageLite& req, Response* resp) const {
    return Run(connection, req, resp, [resp] { return resp->status(); });
  }
  RadiOutcome Run(RadiConnection& connection, const MessageLite& req, MessageLite* resp,
                  const std::function<int()>& readStatus) const;

  const char* function;  // Named in the back-off records.
  uint16_t procedure;
  // Traces a missing or invalid ticket, which ends the call. When unset, these errors are failed
  // over like any other.
  std::function<void(int err)> onTicketError = {};
  Target target = Target::kCurrentThenMaster;
  Patience patience = Patience::kOneTry;
  Pace pace = Pace::kRegular;
  bool countsBusyTries = true;
  bool honoursServerRetry = false;  // Whether that status means "ask another RADI".
  bool checksClusterList = true;
  Observer onTry = {};       // After every try.
  Observer onFailover = {};  // When a soft mount leaves a lost or non-master RADI for another.
};

}  // namespace vesk::fs

// A RadiCall::onTicketError. `failed` is the literal start of the message; any further arguments
// belong to it.
#define TRACE_TICKET_ERROR(failed, ...)                                                  \
  [&](int ticketError) {                                                                 \
    if (ticketError == ::vesk::fs::kErrNoTicket) {                                       \
      TRACE(Cidcache, Err,                                                               \
            failed                                                                       \
            " since there is no ticket to reach RADI. Use vesklogin to obtain a ticket " \
            "and retry" __VA_OPT__(, ) __VA_ARGS__);                                     \
    } else {                                                                             \
      TRACE(Cidcache, Err,                                                               \
            failed                                                                       \
            " due to an invalid ticket to reach RADI. Use vesklogin to obtain a ticket " \
            "and retry" __VA_OPT__(, ) __VA_ARGS__);                                     \
    }                                                                                    \
  }
