#include "soak/topic_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace vesk::fs::soak {

constexpr size_t kIdSize = sizeof(uint64_t);

TopicModel::Send TopicModel::NewRecord(int partition, bool keyed, size_t fillerSize) {
  const std::lock_guard lock(mutex_);
  const uint64_t id = nextId_++;
  records_[id] = {
      .wanted = partition, .keyed = keyed, .size = kIdSize + fillerSize, .dropsAtSend = drops_};
  Send send{.id = id, .key = keyed ? KeyOf(id) : "", .value = std::string(kIdSize, '\0')};
  std::memcpy(send.value.data(), &id, kIdSize);
  for (size_t i = 0; i < fillerSize; ++i) send.value += FillerByte(id, i);
  return send;
}

std::string TopicModel::KeyOf(uint64_t id) { return "k" + std::to_string(id % 7); }

char TopicModel::FillerByte(uint64_t id, size_t index) {
  return static_cast<char>((id * 131 + index * 7) & 0xff);
}

bool TopicModel::Acknowledge(const Journal& journal, uint64_t id, int err, int partition,
                             int64_t offset, Excuses excuses) {
  const std::lock_guard lock(mutex_);
  Record& record = records_.at(id);
  if (++record.callbacks != 1) journal.Fail("record %lu is called back twice", id);
  record.mayRepeat = excuses.mayRepeat;
  if (record.copies.size() > 1) (void)JudgeCopy(journal, id, record);
  const bool overlapsDrop = record.dropsAtSend != drops_ || drops_ % 2 == 1;
  // A put whose reply was lost may have stored the record before a try sent again failed: it is
  // told so, and may or may not be read.
  if (err == ETIMEDOUT) {
    ++outcomesUnknown_;
    return true;
  }
  if (err != 0) {
    // A record told that it failed must not be stored.
    ++failed_;
    record.failedWith = err;
    if (!record.copies.empty()) {
      journal.Fail("record %lu is told %d, but it is stored at %d:%ld", id, err,
                   record.copies.begin()->first, record.copies.begin()->second);
    }
    // The producer learns of a new incarnation when a put of the old one is refused, and fails
    // the records that it has sent to that one until then.
    const bool stale =
        (err == ENOENT || err == ESTALE) && id >= firstIdAfterDrop_ && id < freshFrom_;
    if (overlapsDrop || stale) ++excused_;
    return overlapsDrop || stale;
  }
  if (id >= firstIdAfterDrop_) freshFrom_ = std::min(freshFrom_, id);
  ++acknowledged_;
  // A topic made again starts with fewer partitions than the one that it replaces may have had.
  if (partition < 0 || partition >= (overlapsDrop ? kMostPartitions : partitions_) || offset < 1) {
    journal.Fail("record %lu is acknowledged at %d:%ld", id, partition, offset);
  }
  if (record.wanted >= 0 && partition != record.wanted) {
    journal.Fail("record %lu for partition %d went to %d", id, record.wanted, partition);
  }
  if (overlapsDrop) return true;
  const Place place{incarnation(), partition};
  const auto [at, added] = acked_[place].emplace(offset, id);
  if (!added)
    journal.Fail("records %lu and %lu both have %d:%ld", at->second, id, partition, offset);
  // The thread numbers its records as it sends them.
  const auto CheckOrder = [&](uint64_t later, uint64_t earlier, int64_t lower) {
    journal.Fail("partition %d: record %lu, sent after record %lu, has the lower offset %ld",
                 partition, later, earlier, lower);
  };
  if (at != acked_[place].begin() && std::prev(at)->second > id) {
    CheckOrder(std::prev(at)->second, id, std::prev(at)->first);
  }
  if (std::next(at) != acked_[place].end() && std::next(at)->second < id) {
    CheckOrder(id, std::next(at)->second, offset);
  }
  placeOf_[id] = {place, offset};
  // A consumer may read a record before its producer hears that it is written.
  for (const auto& [reader, at] : sightings_[id]) {
    if (at == std::pair(partition, offset)) seen_[{reader, place}].insert(offset);
  }
  sightings_.erase(id);
  // A key picks its partition.
  if (record.keyed && record.wanted < 0) {
    const auto [first, isNew] = keyPartitions_.try_emplace({place.first, id % 7}, partition);
    if (first->second != partition) {
      journal.Fail("key %s went to partitions %d and %d", KeyOf(id).c_str(), first->second,
                   partition);
    }
  }
  return true;
}

std::string TopicModel::JudgeCopy(const Journal& journal, uint64_t id, const Record& record) {
  std::string places;
  for (const auto& [partition, offset] : record.copies) {
    places += " " + std::to_string(partition) + ":" + std::to_string(offset);
  }
  if (!record.mayRepeat) {
    journal.Fail("record %lu is stored at%s, and no reply to its put was lost", id, places.c_str());
  }
  ++copies_;
  return places;
}

// The places of the next incarnation are born when the drop begins: a consumer called back during
// the drop may have looked at either incarnation.
void TopicModel::BeginDrop() {
  const std::lock_guard lock(mutex_);
  ++drops_;
  ++births_;
  for (int partition = 0; partition < kPartitions; ++partition) {
    bornAt_[{incarnation() + 1, partition}] = births_;
  }
}

void TopicModel::EndDrop() {
  const std::lock_guard lock(mutex_);
  ++drops_;
  partitions_ = kPartitions;
  firstIdAfterDrop_ = nextId_;
  freshFrom_ = UINT64_MAX;
}

bool TopicModel::dropping() const {
  const std::lock_guard lock(mutex_);
  return drops_ % 2 == 1;
}

// Born before the topic grows, so that a consumer called back meanwhile counts as having seen it.
// Keys pick their partitions anew.
void TopicModel::Grow() {
  const std::lock_guard lock(mutex_);
  ++births_;
  bornAt_[{incarnation(), partitions_}] = births_;
  ++partitions_;
  keyPartitions_.clear();
}

int TopicModel::partitions() const {
  const std::lock_guard lock(mutex_);
  return partitions_;
}

uint64_t TopicModel::BornAt(const Place& place) const {
  const auto found = bornAt_.find(place);
  return found == bornAt_.end() ? 0 : found->second;
}

bool TopicModel::PassedOver(ReaderId reader, const Place& place, int64_t offset,
                            uint64_t id) const {
  const auto start = starts_.find({reader, place});
  return start != starts_.end() && id < start->second.belowId &&
         offset < start->second.first.value_or(INT64_MAX);
}

std::optional<std::pair<TopicModel::Place, int64_t>> TopicModel::PlaceOf(uint64_t id) const {
  const auto found = placeOf_.find(id);
  if (found == placeOf_.end()) return std::nullopt;
  return found->second;
}

void TopicModel::Read(Journal& journal, ReaderId reader, int consumer, int partition,
                      int64_t offset, std::string_view key, std::string_view value) {
  const std::lock_guard lock(mutex_);
  ++read_;
  uint64_t id = 0;
  if (value.size() >= kIdSize) std::memcpy(&id, value.data(), kIdSize);
  const auto found = records_.find(id);
  if (found == records_.end() || value.size() != found->second.size) {
    journal.Fail("%d:%ld holds %zu bytes that no producer sent", partition, offset, value.size());
  }
  for (size_t i = kIdSize; i < value.size(); ++i) {
    if (value[i] != FillerByte(id, i - kIdSize)) {
      journal.Fail("record %lu at %d:%ld is damaged at byte %zu", id, partition, offset, i);
    }
  }
  if (key != (found->second.keyed ? KeyOf(id) : "")) {
    journal.Fail("record %lu at %d:%ld has the key '%.*s'", id, partition, offset,
                 static_cast<int>(key.size()), key.data());
  }
  if (found->second.wanted >= 0 && partition != found->second.wanted) {
    journal.Fail("record %lu for partition %d is read from %d", id, found->second.wanted,
                 partition);
  }
  // A record read back at a second place, once its callback has come.
  Record& record = found->second;
  if (record.failedWith != 0) {
    journal.Fail("record %lu, told that it failed with %d, is read at %d:%ld", id,
                 record.failedWith, partition, offset);
  }
  if (record.copies.insert({partition, offset}).second && record.copies.size() > 1 &&
      record.callbacks > 0) {
    journal.Note("  record %lu, whose put's reply may have been lost, is stored at%s", id,
                 JudgeCopy(journal, id, record).c_str());
  }

  // A record written twice, when the reply to its put was lost, has a second offset that no
  // acknowledgement names. Its incarnation is then unknown, and only its bytes are checked.
  const auto where = PlaceOf(id);
  const std::optional<Place> place =
      where && where->first.second == partition && where->second == offset
          ? std::optional(where->first)
          : std::nullopt;

  Holding& holding = holdings_[{consumer, partition}];
  const bool remade = place && holding.incarnation && *holding.incarnation != place->first;
  const bool anew = holding.last < 0 || holding.moved || remade;
  if (holding.moved) ++handedOver_;
  if (!anew && offset <= holding.last) {
    journal.Fail("consumer %d reads %d:%ld after %ld, holding the partition all along", consumer,
                 partition, offset, holding.last);
  }
  if (place) {
    const std::map<int64_t, uint64_t>& acked = acked_[*place];
    const std::set<int64_t>& seen = seen_[{reader, *place}];
    if (anew) {
      const auto floor = floors_.find({reader, *place});
      // A member that has not yet heard of a rebalance may commit after the partition's new
      // holder has started, and move the cursor back: a replay, which is counted.
      if (floor != floors_.end() && offset < floor->second) {
        journal.Note("  consumer %d starts %d at %ld, before the commit at %ld", consumer,
                     partition, offset, floor->second);
        ++replays_;
      }
    }
    // What this holding skips: all of it, or what no holding has read and no "latest" start
    // passed over.
    for (auto skipped = acked.upper_bound(anew ? 0 : holding.last);
         skipped != acked.end() && skipped->first < offset; ++skipped) {
      if (anew && !seen.contains(skipped->first) &&
          PassedOver(reader, *place, skipped->first, skipped->second)) {
        if (passed_.insert({reader, *place, skipped->first}).second) ++passedOver_;
        continue;
      }
      if (!anew || !seen.contains(skipped->first)) {
        journal.Fail(
            "consumer %d skips %d:%ld (record %lu) on its way from %ld to %ld%s; the "
            "reader has read %zu of it, up to %ld",
            consumer, partition, skipped->first, skipped->second, holding.last, offset,
            holding.moved ? ", revoked between" : "", seen.size(),
            seen.empty() ? -1 : *seen.rbegin());
      }
    }
    if (!seen_[{reader, *place}].insert(offset).second) ++readAgain_;
    Start& start = starts_[{reader, *place}];
    start.read = true;
    if (anew) start.first = std::min(start.first.value_or(offset), offset);
  } else if (found->second.callbacks == 0) {
    sightings_[id].push_back({reader, {partition, offset}});
  } else {
    journal.Note(
        "  record %lu at %d:%ld is acknowledged %s", id, partition, offset,
        where ? (std::to_string(where->first.second) + ":" + std::to_string(where->second)).c_str()
              : "uncertainly");
  }
  holding.last = offset;
  holding.incarnation = place ? std::optional(place->first) : std::nullopt;
  if (holding.assignmentsAtPoll != holding.assignmentsAtRevoke) holding.moved = false;
}

void TopicModel::Revoke(int consumer, int partition) {
  const std::lock_guard lock(mutex_);
  Holding& holding = holdings_[{consumer, partition}];
  holding.moved = true;
  holding.assignmentsAtRevoke = holding.assignments;
}

void TopicModel::Subscribe(int consumer, ReaderId reader, bool latest) {
  const std::lock_guard lock(mutex_);
  members_.insert_or_assign(consumer, Member{.reader = reader, .latest = latest});
}

// A "latest" start is measured before the assignment is called back, so that what is sent after
// the callback is read. During a drop, the partition may be of either incarnation.
void TopicModel::Assign(int consumer, int partition) {
  const std::lock_guard lock(mutex_);
  Holding& holding = holdings_[{consumer, partition}];
  if (!holding.moved) {
    // Assigned again without a revoke: a member that learnt it was dropped starts the partition
    // afresh at its group's cursor, as a new holder does.
    holding.moved = true;
    holding.assignmentsAtRevoke = holding.assignments;
  }
  ++holding.assignments;
  const auto member = members_.find(consumer);
  if (member == members_.end()) return;
  if (!member->second.lookedAt) member->second.lookedAt = births_;
  if (!member->second.latest) return;
  for (uint64_t incarnation = this->incarnation(); incarnation <= drops_ / 2 + drops_ % 2;
       ++incarnation) {
    const Place place{incarnation, partition};
    if (BornAt(place) > *member->second.lookedAt) continue;
    Start& start = starts_[{member->second.reader, place}];
    if (!start.read) start.belowId = std::max(start.belowId, nextId_);
  }
}

void TopicModel::PollBegins(int consumer) {
  const std::lock_guard lock(mutex_);
  for (auto& [at, holding] : holdings_) {
    if (at.first == consumer) holding.assignmentsAtPoll = holding.assignments;
  }
}

void TopicModel::Forget(int consumer) {
  const std::lock_guard lock(mutex_);
  std::erase_if(holdings_, [&](const auto& entry) { return entry.first.first == consumer; });
  members_.erase(consumer);
}

std::optional<int64_t> TopicModel::Position(int consumer, int partition) const {
  const std::lock_guard lock(mutex_);
  const auto found = holdings_.find({consumer, partition});
  if (found == holdings_.end() || found->second.last < 0 || found->second.moved ||
      found->second.incarnation != incarnation()) {
    return std::nullopt;
  }
  return found->second.last + 1;
}

void TopicModel::Committed(ReaderId reader, int partition, int64_t offset) {
  const std::lock_guard lock(mutex_);
  int64_t& floor = floors_[{reader, {incarnation(), partition}}];
  floor = std::max(floor, offset);
}

std::vector<std::string> TopicModel::Unread(ReaderId reader, size_t most) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> unread;
  for (int partition = 0; partition < partitions_; ++partition) {
    const Place place{incarnation(), partition};
    const auto acked = acked_.find(place);
    if (acked == acked_.end()) continue;
    const auto seen = seen_.find({reader, place});
    for (const auto& [offset, id] : acked->second) {
      if (seen != seen_.end() && seen->second.contains(offset)) continue;
      if (PassedOver(reader, place, offset, id)) continue;
      if (unread.size() == most) return unread;
      unread.push_back(std::to_string(partition) + ":" + std::to_string(offset));
    }
  }
  return unread;
}

std::string TopicModel::Describe(ReaderId reader) const {
  const std::lock_guard lock(mutex_);
  std::string text = "incarnation " + std::to_string(incarnation());
  for (int partition = 0; partition < partitions_; ++partition) {
    const Place place{incarnation(), partition};
    const auto acked = acked_.find(place);
    const auto seen = seen_.find({reader, place});
    text += "; " + std::to_string(partition) + ": acknowledged";
    if (acked != acked_.end() && !acked->second.empty()) {
      text += " " + std::to_string(acked->second.begin()->first) + ".." +
              std::to_string(acked->second.rbegin()->first) + " (" +
              std::to_string(acked->second.size()) + ")";
    }
    text += ", read";
    if (seen != seen_.end() && !seen->second.empty()) {
      text += " " + std::to_string(*seen->second.begin()) + ".." +
              std::to_string(*seen->second.rbegin()) + " (" + std::to_string(seen->second.size()) +
              ")";
    }
  }
  return text;
}

void TopicModel::Reset() {
  const std::lock_guard lock(mutex_);
  records_.clear();
  acked_.clear();
  placeOf_.clear();
  sightings_.clear();
  seen_.clear();
  floors_.clear();
  keyPartitions_.clear();
  holdings_.clear();
  starts_.clear();
  passed_.clear();
}

uint64_t TopicModel::acknowledged() const {
  const std::lock_guard lock(mutex_);
  return acknowledged_;
}

uint64_t TopicModel::read() const {
  const std::lock_guard lock(mutex_);
  return read_;
}

uint64_t TopicModel::replays() const {
  const std::lock_guard lock(mutex_);
  return replays_;
}

uint64_t TopicModel::readAgain() const {
  const std::lock_guard lock(mutex_);
  return readAgain_;
}

uint64_t TopicModel::copies() const {
  const std::lock_guard lock(mutex_);
  return copies_;
}

uint64_t TopicModel::handedOver() const {
  const std::lock_guard lock(mutex_);
  return handedOver_;
}

uint64_t TopicModel::passedOver() const {
  const std::lock_guard lock(mutex_);
  return passedOver_;
}

uint64_t TopicModel::failed() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

uint64_t TopicModel::outcomesUnknown() const {
  const std::lock_guard lock(mutex_);
  return outcomesUnknown_;
}

uint64_t TopicModel::excused() const {
  const std::lock_guard lock(mutex_);
  return excused_;
}

}  // namespace vesk::fs::soak
