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

// Beside the weight 10 of the faults of files and servers.
constexpr int kWeight = 8;
constexpr test::Procedure kFetch{ProgramId::TovrinServer, MessageFetchProc};
constexpr test::Procedure kAcknowledgement{ProgramId::TovrinServer, ListenerSubscrUpdateAckProc};
// A split cuts a partition's rows where they are likely to be.
constexpr uint64_t kHighestSplitOffset = 400;
constexpr size_t kFewestTablets = 2;  // Topics and groups, then messages.
constexpr size_t kMostTablets = 8;
constexpr size_t kLongestDelayMillis = 30;

}  // namespace

TopicSaboteur::TopicSaboteur(const test::Cluster& cluster, const TopicWorker& worker)
    : cluster_(cluster),
      worker_(worker),
      containers_(cluster.VolumeNamed().containers),
      control_(standin::ControlSocket::Connect(
          standin::StateDirectory(cluster.home().path(), cluster.name()))) {}

void TopicSaboteur::Join(Saboteur& saboteur) {
  saboteur.AddHazard({.weight = kWeight,
                      .strike = [this](Saboteur& s, Weather) { Strike(s); },
                      .calm = [this] { Calm(); }});
}

void TopicSaboteur::Strike(Saboteur& saboteur) {
  Dice& dice = saboteur.dice();
  const test::Times few(static_cast<int>(dice.Between(1, 3)));
  switch (dice.Below(15)) {
    case 0:
      return Split(saboteur);
    case 1:
      return Merge(saboteur);
    case 2:
      return Move(saboteur);
    case 3:
      return MoveMetaServer(saboteur);
    case 4:
      return saboteur.Set("held fetches", [&] { return cluster_.HoldNextReply(kFetch, few); });
    case 5:
      return saboteur.Cut("dropped fetches", [&] { return cluster_.DropNextReply(kFetch, few); });
    case 6: {
      const std::chrono::milliseconds delay(dice.Between(1, kLongestDelayMillis));
      return saboteur.Set("delayed fetches",
                          [&] { return cluster_.DelayNextReply(kFetch, delay, few); });
    }
    case 7: {
      const int status = dice.OneOf<int>({EIO, ESRCH});
      return saboteur.Set("failed fetches", [&] { return cluster_.FailNext(kFetch, status, few); });
    }
    case 8:
      // The member keeps what it holds, and what it lets go waits for an acknowledgement that
      // goes through.
      return saboteur.Set("failed acknowledgements",
                          [&] { return cluster_.FailNext(kAcknowledgement, EIO, few); });
    case 9:
    case 13:
      return RefuseRows(saboteur);
    case 10: {
      // The round trip fails, and so does the scan of its partitions that follows.
      const int status = dice.OneOf<int>({EIO, ESTALE});
      saboteur.journal().Note("a fetch fails, and consumers' scans with %d", status);
      saboteur.Set("failed fetches", [&] { return cluster_.FailNext(kFetch, EIO); });
      Tell({"consumer-scan-status", "all", std::to_string(few.count), std::to_string(status)});
      saboteur.Count("failed rescans");
      return;
    }
    case 11: {
      const int status = dice.OneOf<int>({EIO, ESRCH});
      saboteur.journal().Note("notification fetches fail with %d", status);
      Tell({"notification-status", "all", std::to_string(few.count), std::to_string(status)});
      saboteur.Count("failed notification fetches");
      return;
    }
    case 14: {
      // Fetches carried out and their replies lost while the partitions' tablets change under
      // them: a partition whose fetch outcome is unknown is scanned again where its tablet went.
      saboteur.Cut("dropped fetches while reshaping",
                   [&] { return cluster_.DropNextReply(kFetch, few); });
      switch (dice.Below(3)) {
        case 0:
          return Split(saboteur);
        case 1:
          return Merge(saboteur);
        default:
          return Move(saboteur);
      }
    }
    case 12:
      if (RefuseUnsubscription(saboteur)) return;
      [[fallthrough]];
    default: {
      // Scans that meet a split or a tablet gone stale.
      const int status = dice.OneOf<int>({ERANGE, ESTALE});
      saboteur.journal().Note("fetches scan with %d", status);
      Tell({"fetch-status", "all", std::to_string(few.count), std::to_string(status), "0"});
      saboteur.Count("refused scans");
      return;
    }
  }
}

// A refused member sends its unsubscription again a heartbeat later. The stand-in queues each
// refusal behind those not yet met, and this hazard strikes far more often than members leave:
// struck blindly, a pile of refusals would meet every leave, so that each destroy would wait out
// its bound and its member leave the group as one killed. A refusal is struck only once the
// leave after the last one has ended.
bool TopicSaboteur::RefuseUnsubscription(Saboteur& saboteur) {
  const uint64_t leaves = worker_.membersLeft();
  if (leaves == leavesAtRefusal_) return false;
  leavesAtRefusal_ = leaves;
  const int status = saboteur.dice().OneOf<int>({EIO, ENODEV});
  saboteur.journal().Note("the next unsubscription fails with %d", status);
  Tell({"unsubscription-status", "1", std::to_string(status)});
  saboteur.Count("failed unsubscriptions");
  return true;
}

void TopicSaboteur::Calm() {
  if (std::exchange(coordinatorMoving_, false)) Tell({"coordinator-moving", kStream, "0"});
  // Rows refused for good fail records, which only the storm excuses. Those sent again wait for
  // the puts that they strike.
  if (std::exchange(refusingRows_, false)) Tell({"clear-row-status", "table", kStream});
}

// A put's rows from the first, the second or the third on, as a server that takes the rows before
// one that it cannot take. The producer sends again those refused with 11 or 34, whose scripts
// wait for puts to strike, and fails the others, whose scripts the calm ends. A row that fails for
// good may be refused alone too, the first or the second, and the rows after it taken. A row to be
// sent again is never refused alone: sent again after rows taken behind it, it would land after
// them, which no client could help, and a server that keeps a partition in order takes nothing
// after a row that it cannot take yet.
void TopicSaboteur::RefuseRows(Saboteur& saboteur) {
  Dice& dice = saboteur.dice();
  const int status = dice.OneOf<int>({EAGAIN, ERANGE, ESTALE, EINVAL});
  const bool again = status == EAGAIN || status == ERANGE;
  const bool alone = !again && dice.OneIn(2);
  const size_t taken = dice.Below(alone ? 2 : 3);
  // Few stream puts go out, each with many records.
  const size_t puts = again ? dice.Between(1, 6) : dice.Between(1, 3);
  standin::Row command = {"row-status", "all", "put", std::to_string(puts), "table", kStream};
  for (size_t row = 0; row < taken; ++row) command.push_back("0");
  command.push_back(std::to_string(status));
  if (alone) command.push_back("0");
  saboteur.journal().Note("stream puts take %zu rows and refuse %s with %d", taken,
                          alone ? "the next" : "the rest", status);
  const std::string kind =
      std::string(alone ? "stream rows refused alone with " : "stream rows refused with ") +
      std::to_string(status);
  // A refusal for good is announced before the stand-in refuses: a record that meets it may be
  // called back before this thread goes on.
  if (again) {
    saboteur.Count(kind.c_str());
  } else {
    saboteur.Refuse(kind.c_str());
    refusingRows_ = true;
  }
  Tell(command);
}

// Within a partition, or between two.
void TopicSaboteur::Split(Saboteur& saboteur) {
  const std::vector<test::Tablet> tablets = StreamTablets(saboteur);
  const std::vector<std::string> prefixes = worker_.PartitionPrefixes();
  if (tablets.size() >= kMostTablets || prefixes.empty()) return Merge(saboteur);
  Dice& dice = saboteur.dice();
  std::string key = dice.Among(prefixes);
  if (!dice.OneIn(4)) key += StringPrintf("%016lx", dice.Between(1, kHighestSplitOffset));
  for (const test::Tablet& tablet : tablets) {
    if (tablet.start == key) return;
  }
  saboteur.journal().Note("split the stream's tablets at a key of %zu bytes", key.size());
  cluster_.SplitTablet(kStream, key);
  saboteur.Count("split stream tablets");
}

// Never the first tablet, which would take messages in with the topics.
void TopicSaboteur::Merge(Saboteur& saboteur) {
  const std::vector<test::Tablet> tablets = StreamTablets(saboteur);
  if (tablets.size() <= kFewestTablets + 1) return;
  const size_t first = saboteur.dice().Between(1, tablets.size() - 2);
  saboteur.journal().Note("merge stream tablets %zu and %zu of %zu", first, first + 1,
                          tablets.size());
  cluster_.MergeTablets(kStream, tablets[first].start);
  saboteur.Count("merged stream tablets");
}

void TopicSaboteur::Move(Saboteur& saboteur) {
  const std::vector<test::Tablet> tablets = StreamTablets(saboteur);
  const test::Tablet& tablet = tablets.at(saboteur.dice().Between(1, tablets.size() - 1));
  const uint32_t cid = saboteur.dice().Among(containers_);
  if (cid == tablet.fid.cid) return;
  saboteur.journal().Note("move a stream tablet to container %u", cid);
  cluster_.MoveTablet(kStream, tablet.start, cid);
  saboteur.Count("moved stream tablets");
}

// The meta server is the master of the first tablet's container. While the tablet moves, it
// answers that the tablet is elsewhere.
void TopicSaboteur::MoveMetaServer(Saboteur& saboteur) {
  if (saboteur.dice().OneIn(2)) {
    saboteur.journal().Note("the meta server is moving");
    Tell({"coordinator-moving", kStream, "1"});
    coordinatorMoving_ = true;
    saboteur.Count("moving meta servers");
    return;
  }
  const uint32_t cid = saboteur.dice().Among(containers_);
  if (cid == StreamTablets(saboteur).front().fid.cid) return;
  saboteur.journal().Note("move the meta server's tablet to container %u", cid);
  cluster_.MoveTablet(kStream, "\x03T", cid);
  saboteur.Count("moved meta servers");
}

// Noted first, so that a wait for the stand-in's answer is a step of its own.
std::vector<test::Tablet> TopicSaboteur::StreamTablets(Saboteur& saboteur) const {
  saboteur.journal().Note("look at the stream's tablets");
  return cluster_.TabletsOf(kStream);
}

void TopicSaboteur::Tell(const standin::Row& command) { (void)control_.Ask(command); }

}  // namespace vesk::fs::soak
