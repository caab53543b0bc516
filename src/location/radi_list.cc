/*
 * Holds the try order of a cluster's RADIs and moves two independent positions through it.
 * Failures advance a position by one, wrapping at the end, while changes to the membership or
 * order rewind both. Adopt rebuilds the whole order from a master's list, using the ordinary
 * position to tell which old members were already passed over.
 */
#include "location/radi_list.h"

#include <algorithm>
#include <iterator>

#include "base/random.h"
#include "location/bindings.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

bool Has(std::span<RpcBinding* const> list, const RpcBinding* radi) {
  return std::ranges::find(list, radi) != list.end();
}

// Moves those that `belongsLast` picks behind the others, keeping the order within each group.
void MoveBack(std::vector<RpcBinding*>& list, const auto& belongsLast) {
  std::vector<RpcBinding*> last;
  std::ranges::copy_if(list, std::back_inserter(last), belongsLast);
  std::erase_if(list, belongsLast);
  list.insert(list.end(), last.begin(), last.end());
}

// Spreads the clients that adopt the same list over its RADIs.
void shuffleRadiList(std::span<RpcBinding*> list) { std::ranges::shuffle(list, ThreadRandom()); }

}  // namespace

bool RadiList::Contains(const RpcBinding* radi) const { return Has(radiBinding_, radi); }

RpcBinding* RadiList::Current(bool needsMaster) {
  const size_t position = Position(needsMaster);
  return radiBinding_.empty() ? nullptr : radiBinding_[position];
}

void RadiList::MovePast(const RpcBinding* failed, bool moveMaster) {
  size_t& position = Position(moveMaster);
  // If two threads fail on the same RADI, the first moves the position and the second finds
  // another binding there and leaves it, so no RADI is skipped.
  if (!radiBinding_.empty() && radiBinding_[position] == failed) position = (position + 1) % size();
}

bool RadiList::Append(RpcBinding* radi) {
  if (size() == RadiTabSz) return false;
  if (radi != nullptr) radiBinding_.push_back(radi);
  Rewind();
  return true;
}

void RadiList::MoveToEnd(std::span<RpcBinding* const> unreachable) {
  MoveBack(radiBinding_, [&](RpcBinding* radi) { return Has(unreachable, radi); });
  Rewind();
}

std::vector<RpcBinding*> RadiList::Adopt(std::vector<RpcBinding*> active,
                                         std::vector<RpcBinding*> unreachable) {
  RpcBinding* const inUse = Current(false);
  // A view into `radiBinding_`, so it must not be used once that vector is cleared below.
  const auto tried = bindings().first(curRadi_);

  std::vector<RpcBinding*> avoided;
  std::vector<RpcBinding*> stale;
  for (RpcBinding* radi : radiBinding_) {
    if (!Has(active, radi) && !Has(unreachable, radi)) {
      stale.push_back(radi);
    } else if (Has(unreachable, radi) || Has(tried, radi)) {
      avoided.push_back(radi);
    }
  }
  avoided.insert(avoided.end(), stale.begin(), stale.end());

  shuffleRadiList(active);
  shuffleRadiList(unreachable);
  shuffleRadiList(stale);
  // Take A B C D with C in use, and a reply with A C D E active and B unreachable. A was tried and
  // goes behind D and E, then C comes first: C, D and E in random order, A, B. The result returned
  // is A, B.
  MoveBack(active, [&](RpcBinding* radi) { return Has(tried, radi); });
  MoveBack(active, [&](RpcBinding* radi) { return radi != inUse; });

  radiBinding_.clear();
  // Append refuses entries once the table is full, so the stale RADIs are the first to be dropped.
  for (const auto* group : {&active, &unreachable, &stale}) {
    for (RpcBinding* radi : *group) Append(radi);
  }
  Rewind();

  TRACE(Cidcache, Debug, "Total RADI bindings:%u active:%u unreachable:%u stale:%u", size(),
        active.size(), unreachable.size(), stale.size());
  for (size_t i = 0; i < size(); ++i) {
    TRACE(Cidcache, Debug, "RADI binding[%u]:%s", i, PeerText(radiBinding_[i]));
  }
  return avoided;
}

// The search for the master starts at the RADI in use.
size_t& RadiList::Position(bool ofMaster) {
  if (!ofMaster) return curRadi_;
  if (!masterRadiIdx_) masterRadiIdx_ = curRadi_;
  return *masterRadiIdx_;
}

void RadiList::Rewind() {
  curRadi_ = 0;
  masterRadiIdx_.reset();
}

}  // namespace vesk::fs
