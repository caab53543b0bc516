/*
 * Turns members' assignments, revokes and ends into two figures, the messages read by two holders
 * and the longest gap without an owner, which Check holds against their bounds. Assign, Revoke,
 * Leave and the child calls change who holds a partition, and pass through Ownerless and Owned,
 * which start and stop its gap clock. Read compares the reader's times with those of the other
 * holders. One mutex guards all of this state; the public methods take it, and the two private
 * helpers rely on their caller holding it.
 */
#include "soak/group_watch.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/string_printf.h"

namespace vesk::fs::soak {
namespace {

// Cuts off fractions, so a gap of 32000.4 ms prints as 32000, though Check compares the full
// durations.
int64_t Millis(GroupWatch::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

void GroupWatch::Ownerless(Partition& held, std::string after) {
  // A gap that already runs keeps its first start and reason, so a repeated revoke can't shorten
  // it.
  if (!held.holders.empty() || children_ != 0 || held.ownerless) return;
  held.ownerless = Clock::now();
  held.ownerlessAfter = std::move(after);
}

void GroupWatch::Owned(int partition, Partition& held, const std::string& by) {
  if (!held.ownerless) return;
  const Clock::duration without = Clock::now() - *held.ownerless;
  held.ownerless.reset();
  // Only a finished gap is measured, and a tie keeps the earlier description.
  if (without <= longestWithoutOwner_) return;
  longestWithoutOwner_ = without;
  longestWithoutOwnerWhat_ = StringPrintf("partition %d, from %s until %s", partition,
                                          held.ownerlessAfter.c_str(), by.c_str());
}

void GroupWatch::Partitions(int count) {
  const std::lock_guard lock(mutex_);
  for (int partition = 0; partition < count; ++partition) {
    if (!partitions_.contains(partition)) {
      partitions_[partition].ownerlessAfter = "the topic's growth";
    }
  }
}

void GroupWatch::Assign(int consumer, int partition) {
  const std::lock_guard lock(mutex_);
  Partition& held = partitions_[partition];
  // A repeated assignment leaves the holder as it was, with its first time and its last read.
  held.holders.emplace(consumer, Holder{.since = Clock::now()});
  Owned(partition, held, StringPrintf("its assignment to consumer %d", consumer));
}

void GroupWatch::Revoke(int consumer, int partition) {
  const std::lock_guard lock(mutex_);
  Partition& held = partitions_[partition];
  held.holders.erase(consumer);
  Ownerless(held, StringPrintf("its revoke from consumer %d", consumer));
}

void GroupWatch::Leave(int consumer) {
  const std::lock_guard lock(mutex_);
  for (auto& [partition, held] : partitions_) {
    if (held.holders.erase(consumer) != 0) {
      Ownerless(held, StringPrintf("the destroy of consumer %d", consumer));
    }
  }
}

// A child may hold whatever nobody here does, from its start to its end.
void GroupWatch::ChildStarts() {
  const std::lock_guard lock(mutex_);
  ++children_;
  for (auto& [partition, held] : partitions_) Owned(partition, held, "a member's start elsewhere");
}

void GroupWatch::ChildEnds() {
  const std::lock_guard lock(mutex_);
  // With two children, the first end starts no clock, since the count is still 1.
  --children_;
  for (auto& [partition, held] : partitions_) Ownerless(held, "the end of a member elsewhere");
}

bool GroupWatch::Holds(int consumer) const {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(
      partitions_, [&](const auto& entry) { return entry.second.holders.contains(consumer); });
}

void GroupWatch::Read(int consumer, int partition) {
  const std::lock_guard lock(mutex_);
  Partition& held = partitions_[partition];
  const auto reader = held.holders.find(consumer);
  if (reader == held.holders.end()) return;
  const Clock::time_point now = Clock::now();
  reader->second.lastRead = now;
  const bool byTwo = std::ranges::any_of(held.holders, [&](const auto& entry) {
    const auto& [holder, other] = entry;
    // Say consumer 1 is assigned at 0 s and last reads at 9 s, and consumer 2 is assigned at 10 s.
    // A read by 2 at 11 s doesn't count, as 9 is before 10; one by 1 at 12 s does, as 11 is not.
    return holder != consumer && other.lastRead &&
           *other.lastRead >= std::max(other.since, reader->second.since);
  });
  // Each such message is counted, but only the first is described.
  if (!byTwo || readByTwo_++ != 0) return;
  firstReadByTwo_ =
      StringPrintf("first by consumer %d of partition %d, held by", consumer, partition);
  for (const auto& [holder, other] : held.holders) {
    firstReadByTwo_ += StringPrintf(" %d (assigned %ld ms before)", holder,
                                    static_cast<long>(Millis(now - other.since)));
  }
}

void GroupWatch::Reset(int partitions) {
  const std::lock_guard lock(mutex_);
  // Gaps still open are dropped unmeasured, while the child count and both figures carry over.
  partitions_.clear();
  for (int partition = 0; partition < partitions; ++partition) partitions_[partition];
}

uint64_t GroupWatch::readByTwo() const {
  const std::lock_guard lock(mutex_);
  return readByTwo_;
}

int64_t GroupWatch::longestWithoutOwner() const {
  const std::lock_guard lock(mutex_);
  return Millis(longestWithoutOwner_);
}

void GroupWatch::Check() const {
  const std::lock_guard lock(mutex_);
  // The limit adds up to 10 + 15 + 2 + 5 = 32 s, and a gap of just that passes.
  if (readByTwo_ == 0 && longestWithoutOwner_ <= kLongestWithoutOwner) return;
  journal_.Fail(
      "the group's partitions: %lu messages handed out by two live owners at once (none may be; "
      "%s), and a partition without an owner for %ld ms (at most %ld; %s)",
      static_cast<unsigned long>(readByTwo_), firstReadByTwo_.c_str(),
      static_cast<long>(Millis(longestWithoutOwner_)),
      static_cast<long>(Millis(kLongestWithoutOwner)), longestWithoutOwnerWhat_.c_str());
}

}  // namespace vesk::fs::soak
