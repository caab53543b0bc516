#include "soak/topic_saboteur.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/errors.h"
#include "base/program_id.h"
#include "base/string_printf.h"
#include "soak/topic_worker.h"
#include "support/temp_dir.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::soak {
namespace {

constexpr uint64_t kDiceStream = 3000;
constexpr test::Procedure kFetch{ProgramId::TovrinServer, MessageFetchProc};
// A split cuts a partition's rows where they are likely to be.
constexpr uint64_t kHighestSplitOffset = 400;
constexpr size_t kFewestTablets = 2;  // Topics and groups, then messages.
constexpr size_t kMostTablets = 8;
constexpr size_t kLongestDelayMillis = 30;

}  // namespace

TopicSaboteur::TopicSaboteur(const test::Cluster& cluster, const TopicWorker& worker,
                             uint64_t seed)
    : cluster_(cluster),
      worker_(worker),
      containers_(cluster.VolumeNamed().containers),
      control_(standin::ControlSocket::Connect(
          standin::StateDirectory(cluster.home().path(), cluster.name()))),
      dice_(seed, kDiceStream) {}

void TopicSaboteur::Strike() {
  const test::Times few(static_cast<int>(dice_.Between(1, 3)));
  switch (dice_.Below(9)) {
    case 0:
      return Split();
    case 1:
      return Merge();
    case 2:
      return Move();
    case 3:
      return MoveMetaServer();
    case 4:
      return Set("held fetches", cluster_.HoldNextReply(kFetch, few));
    case 5:
      return Set("dropped fetches", cluster_.DropNextReply(kFetch, few));
    case 6: {
      const std::chrono::milliseconds delay(dice_.Between(1, kLongestDelayMillis));
      return Set("delayed fetches", cluster_.DelayNextReply(kFetch, delay, few));
    }
    case 7:
      return Set("failed fetches", cluster_.FailNext(kFetch, dice_.OneOf<int>({EIO, ESRCH}), few));
    default: {
      // Scans that meet a split or a tablet gone stale.
      const int status = dice_.OneOf<int>({ERANGE, ESTALE});
      journal_.Note("fetches scan with %d", status);
      Tell({"fetch-status", "all", std::to_string(few.count), std::to_string(status), "0"});
      ++tally_["refused scans"];
      return;
    }
  }
}

void TopicSaboteur::Calm() {
  journal_.Note("calm");
  for (auto& [kind, fault] : std::exchange(traps_, {})) {
    fault.Release();
    tally_[kind] += fault.hits();
  }
  if (std::exchange(coordinatorMoving_, false)) Tell({"coordinator-moving", kStream, "0"});
  journal_.Rest();
}

// Within a partition, or between two.
void TopicSaboteur::Split() {
  const std::vector<test::Tablet> tablets = cluster_.TabletsOf(kStream);
  const std::vector<std::string> prefixes = worker_.PartitionPrefixes();
  if (tablets.size() >= kMostTablets || prefixes.empty()) return Merge();
  std::string key = dice_.Among(prefixes);
  if (!dice_.OneIn(4)) key += StringPrintf("%016lx", dice_.Between(1, kHighestSplitOffset));
  for (const test::Tablet& tablet : tablets) {
    if (tablet.start == key) return;
  }
  journal_.Note("split the stream's tablets at %zu bytes of key", key.size());
  cluster_.SplitTablet(kStream, key);
  ++tally_["split tablets"];
}

// Never the first tablet, which would take messages in with the topics.
void TopicSaboteur::Merge() {
  const std::vector<test::Tablet> tablets = cluster_.TabletsOf(kStream);
  if (tablets.size() <= kFewestTablets + 1) return;
  const size_t first = dice_.Between(1, tablets.size() - 2);
  journal_.Note("merge tablets %zu and %zu of %zu", first, first + 1, tablets.size());
  cluster_.MergeTablets(kStream, tablets[first].start);
  ++tally_["merged tablets"];
}

void TopicSaboteur::Move() {
  const std::vector<test::Tablet> tablets = cluster_.TabletsOf(kStream);
  const test::Tablet& tablet = tablets.at(dice_.Between(1, tablets.size() - 1));
  const uint32_t cid = dice_.Among(containers_);
  if (cid == tablet.fid.cid) return;
  journal_.Note("move a tablet of the stream to container %u", cid);
  cluster_.MoveTablet(kStream, tablet.start, cid);
  ++tally_["moved tablets"];
}

// The meta server is the master of the first tablet's container. While the tablet moves, it
// answers that the tablet is elsewhere.
void TopicSaboteur::MoveMetaServer() {
  if (dice_.OneIn(2)) {
    journal_.Note("the meta server is moving");
    Tell({"coordinator-moving", kStream, "1"});
    coordinatorMoving_ = true;
    ++tally_["moving meta servers"];
    return;
  }
  const uint32_t cid = dice_.Among(containers_);
  if (cid == cluster_.TabletsOf(kStream).front().fid.cid) return;
  journal_.Note("move the meta server's tablet to container %u", cid);
  cluster_.MoveTablet(kStream, "\x03T", cid);
  ++tally_["moved meta servers"];
}

void TopicSaboteur::Tell(const standin::Row& command) { (void)control_.Ask(command); }

void TopicSaboteur::Set(const char* kind, test::Fault fault) {
  journal_.Note("%s", kind);
  traps_.emplace_back(kind, std::move(fault));
}

}  // namespace vesk::fs::soak
