#include "soak/saboteur.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <thread>
#include <utility>

#include "base/clock_control.h"
#include "base/errors.h"
#include "fileserver.pb.h"
#include "rpc/call_timer.h"
#include "rpc/rpc_binding.h"
#include "support/wait_for.h"

namespace vesk::fs::soak {
namespace {

constexpr uint64_t kDiceStream = 1000;
constexpr size_t kMostFaultsAtOnce = 3;
constexpr size_t kLongestPauseMillis = 30;

constexpr Duration kDownMark = 300s;
constexpr std::chrono::milliseconds kLongestUnsettledCut = 10s;
// Under time-outs, the time-out of a try: short, so that the call timer runs through it in a blink,
// and a round sees many storms. Otherwise the library's own, which no call here comes near.
constexpr int kTimeOutSeconds = 10;
// A hold that catches no call within this lets go before the timer runs.
constexpr std::chrono::milliseconds kLongestWaitForHeldCalls{30};

thread_local uint64_t backoffs = 0;
std::atomic<uint64_t> backoffsOfAll = 0;
std::atomic<uint64_t> givenUpOfAll = 0;

// The calls of all threads given up so far, with or without a back-off.
uint64_t GivenUp() { return backoffsOfAll + givenUpOfAll; }

// A long back-off means that the caller is waiting for a server's down mark to run out. Marks go by
// the time of day and time-outs do not, so hurrying this clock cuts no call short. Short back-offs
// leave it alone, or no cache would live to see the end of a fault.
void HurryBackoff(Duration pause) {
  ++backoffs;
  ++backoffsOfAll;
  if (pause >= 3s) ShiftWallClock(10 * pause);
  std::this_thread::sleep_for(1ms);
}

// Until `calls` calls have been given up, or one where `calls` is 0. The call timer counts ticks,
// and takes a longer jump for a single one, so a busy RPC thread may count fewer than the clock has
// moved: the timer runs for twice the time-out at most. A read through shared memory never times
// out.
void RunCallTimer(int calls) {
  const uint64_t before = GivenUp();
  const uint64_t wanted = std::max(calls, 1);
  const uint64_t most = 2 * RpcBinding::timeoutSeconds_ * CallTimer::kTicksPerSecond;
  for (uint64_t tick = 0; tick < most && GivenUp() - before < wanted; ++tick) {
    AdvanceClock(std::chrono::milliseconds(CallTimer::kTickMillis));
    std::this_thread::sleep_for(20us);
  }
}

}  // namespace

Saboteur::Saboteur(const test::Cluster& cluster, uint64_t seed)
    : cluster_(cluster), containers_(cluster.VolumeNamed().containers), dice_(seed, kDiceStream) {
  SetBackoffHook(HurryBackoff);
}

uint64_t Saboteur::BackoffsOfThisThread() { return backoffs; }

void Saboteur::NoteGivenUp() { ++givenUpOfAll; }

void Saboteur::AddHazard(Hazard hazard) {
  if (hazard.weightUnderTimeOuts < 0) hazard.weightUnderTimeOuts = hazard.weight;
  hazardWeight_ += hazard.weight;
  hazardWeightUnderTimeOuts_ += hazard.weightUnderTimeOuts;
  hazards_.push_back(std::move(hazard));
}

void Saboteur::HoldReplies(const char* kind, test::Procedure procedure, test::Times times) {
  holdsReplies_ = true;
  Lose();
  Set(kind, [&] { return cluster_.HoldNextReply(procedure, times); });
  traps_.back().holds = true;
}

void Saboteur::Run(Weather weather, const std::stop_token& stop) {
  const int timeOut = RpcBinding::timeoutSeconds_;
  if (weather == Weather::kTimeOuts) RpcBinding::timeoutSeconds_ = kTimeOutSeconds;
  while (!stop.stop_requested()) {
    stormy_ = true;
    ++storms_;
    for (size_t left = dice_.Between(1, kMostFaultsAtOnce); left > 0; --left) Strike(weather);
    Pause();
    Calm();
    Pause();
  }
  RpcBinding::timeoutSeconds_ = timeOut;
  journal_.Rest();
}

void Saboteur::Strike(Weather weather) {
  if (weather == Weather::kDamagedWrites && dice_.OneIn(3)) {
    return Damage("damaged writes", FileWriteProc, damagedWrites_);
  }
  if (weather == Weather::kTimeOuts && dice_.OneIn(3)) {
    return HoldReplies("held replies", test::kAnyFileServerCall);
  }

  constexpr int kOwnWeight = 10;
  const bool timeOuts = weather == Weather::kTimeOuts;
  const auto weightOf = [&](const Hazard& hazard) {
    return timeOuts ? hazard.weightUnderTimeOuts : hazard.weight;
  };
  int roll = static_cast<int>(dice_.Below(
                 kOwnWeight + (timeOuts ? hazardWeightUnderTimeOuts_ : hazardWeight_))) -
             kOwnWeight;
  for (const Hazard& hazard : hazards_) {
    if (roll >= 0 && roll < weightOf(hazard)) return hazard.strike(*this, weather);
    if (roll >= 0) roll -= weightOf(hazard);
  }

  const test::Times few(static_cast<int>(dice_.Between(1, 3)));
  switch (roll + kOwnWeight) {
    case 0:
      return Stop("stopped file servers", cluster_.fileServers());
    case 1:
      return Stop("stopped RADIs", cluster_.radis());
    case 2:
      return MoveContainer();
    case 3:
    case 4:
      return Cut("dropped replies", [&] { return cluster_.DropNextReply(SomeProcedure(), few); });
    case 5:
      return Cut("stops before the reply",
                 [&] { return cluster_.DropNextReply(SomeProcedure()).ThenStop(); });
    case 6:
      return Cut("lost requests", [&] { return cluster_.DisconnectNext(SomeProcedure(), few); });
    case 7: {
      const std::chrono::milliseconds delay(dice_.Between(1, kLongestPauseMillis));
      return Set("delayed replies",
                 [&] { return cluster_.DelayNextReply(SomeProcedure(), delay, few); });
    }
    case 8: {
      const int status = dice_.OneOf<int>({ESRCH, ENODEV, kErrServerRetry});
      return Set("refusals",
                 [&] { return cluster_.FailNext(test::kAnyFileServerCall, status, few); });
    }
    default:
      return Damage("damaged reads", FileReadProc, damagedReads_);
  }
}

void Saboteur::Calm() {
  journal_.Note("calm");
  if (std::exchange(holdsReplies_, false)) {
    RunCallTimer(AwaitHeldCalls());
    Pause();  // The replies come when their callers have moved on.
  }
  std::vector<Trap> cuts;
  for (Trap& trap : std::exchange(traps_, {})) {
    trap.fault.Release();
    tally_[trap.kind] += trap.fault.hits();
    if (trap.cuts) cuts.push_back(std::move(trap));
  }
  for (DamageCount* count : {&damagedReads_, &damagedWrites_})
    count->past_ = count->planned_.load();
  for (const Hazard& hazard : hazards_) {
    if (hazard.calm) hazard.calm();
  }
  refusing_ = false;

  for (const auto* servers : {&cluster_.fileServers(), &cluster_.radis()}) {
    for (const test::ClusterServer& server : *servers) server.Restart();
  }
  // Otherwise the client would soon talk to a single server.
  if (dice_.OneIn(10)) ShiftWallClock(kDownMark);
  // A call that a cut hit may be at work after the release, held or waiting a second for rows to
  // fetch, and its connection closes only when it ends: until then puts on that connection may be
  // carried out and lose their replies.
  // One bound for all of them, which keeps the calm well within the watchdog's time.
  if (!cuts.empty()) journal_.Note("wait for the calls that %zu cuts hit", cuts.size());
  const auto deadline = std::chrono::steady_clock::now() + kLongestUnsettledCut;
  for (const Trap& trap : cuts) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!test::WaitFor([&] { return trap.fault.unsettled() == 0; }, std::max(left, 0ms))) {
      journal_.Note("a call hit by %s is still at work", trap.kind);
    }
  }
  losing_ = false;
  stormy_ = false;
}

// A call that a hold catches while the timer runs would not have its whole time-out before the
// release, so a hold that has caught none after a moment lets go at once. Returns the calls held.
int Saboteur::AwaitHeldCalls() {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWaitForHeldCalls;
  int held = 0;
  for (Trap& trap : traps_) {
    if (!trap.holds) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!test::WaitFor([&] { return trap.fault.hits() > 0; }, std::max(left, 0ms))) {
      trap.fault.Release();
    }
    held += trap.fault.hits();
  }
  return held;
}

// One of them, or now and then all.
void Saboteur::Stop(const char* kind, const std::vector<test::ClusterServer>& servers) {
  const test::ClusterServer& chosen = dice_.Among(servers);
  const bool all = dice_.OneIn(5);
  journal_.Note("stop %s%s", chosen.name().c_str(), all ? " and its fellows" : "");
  Lose();
  for (const test::ClusterServer& server : servers) {
    if (all || server == chosen) server.Stop();
  }
  ++tally_[kind];
}

void Saboteur::MoveContainer() {
  const uint32_t cid = dice_.Among(containers_);
  std::vector<int> servers(cluster_.fileServers().size());
  std::iota(servers.begin(), servers.end(), 0);
  std::swap(servers.front(), dice_.Among(servers));
  if (dice_.OneIn(2)) servers.pop_back();
  journal_.Note("move container %u to %zu servers, fs%d first", cid, servers.size(), servers[0]);
  cluster_.MoveContainer(cid, servers);
  serverLists_.insert(servers);
  ++tally_["moved containers"];
}

void Saboteur::Set(const char* kind, const std::function<test::Fault()>& arm) {
  journal_.Note("%s", kind);
  traps_.push_back({kind, arm()});
}

void Saboteur::Refuse(const char* kind, const std::function<test::Fault()>& arm) {
  refusing_ = true;
  ++refusals_;
  Set(kind, arm);
}

void Saboteur::Refuse(const char* kind) {
  refusing_ = true;
  ++refusals_;
  Count(kind);
}

void Saboteur::Cut(const char* kind, const std::function<test::Fault()>& arm) {
  Lose();
  Set(kind, arm);
  traps_.back().cuts = true;
}

void Saboteur::Lose() {
  losing_ = true;
  ++losses_;
}

void Saboteur::Damage(const char* kind, test::Procedure procedure, DamageCount& count) {
  ++count.planned_;
  Set(kind, [&] { return cluster_.DamageNextCheckWord(procedure); });
}

// The rare updates are named, or they would hardly ever be the next call.
test::Procedure Saboteur::SomeProcedure() {
  if (dice_.OneIn(2)) {
    return dice_.OneOf<test::Procedure>({test::kAnyCall, test::kAnyRadiCall, FileReadProc,
                                         FileWriteProc, PathWalkPlusProc, GetattrProc});
  }
  return dice_.OneOf({CreateProc, MkdirProc, UnlinkProc, RmdirProc, RenameProc, HardLinkProc,
                      SetattrProc, AllocateFidProc, ReaddirProc});
}

void Saboteur::Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(dice_.Between(1, kLongestPauseMillis)));
}

}  // namespace vesk::fs::soak
