/*
 * Collects delete markers during a merge, tells whether a value is deleted, and folds the markers
 * into those that still have effect. Both lists run from the latest cell time to the earliest,
 * which lets searches stop early and lets Fold test each delete against those already kept. Add
 * keeps that order itself, while Append leaves it to the caller.
 */
#include "rowformat/delete_list.h"

#include <algorithm>

#include "base/check.h"

namespace vesk::fs {
namespace {

// Fold needs this order: exact deletes are tested against the DeleteTypeAll ones already folded.
constexpr DeleteType kDeleteTypes[] = {DeleteTypeAll, DeleteTypeExact};

std::strong_ordering CompareAge(const RowColTime& a, const RowColTime& b) {
  const auto byCell = a.CmpCellTS(b);
  return byCell != 0 ? byCell : a.CmpEntryTS(b);
}

}  // namespace

void RowColDeleteList::Add(const RowColTime& time, DeleteType type) {
  std::vector<RowColTime>& list = delLists_[type];
  // Stored deletes come in order.
  if (list.empty() || list.back().CmpCellTS(time) > 0) return list.push_back(time);
  // Finds the first entry that is not newer: with cell times 9 and 5, a 7 goes before the 5. An
  // equal delete stops at its twin and is dropped.
  const auto at = std::ranges::find_if(
      list, [&](const RowColTime& entry) { return CompareAge(entry, time) <= 0; });
  if (at == list.end() || CompareAge(*at, time) != 0) list.insert(at, time);
}

void RowColDeleteList::Clear() {
  for (auto& list : delLists_) list.clear();
}

bool RowColDeleteList::Equals(const RowColDeleteList& other) const {
  return std::ranges::all_of(kDeleteTypes, [&](DeleteType type) {
    return std::ranges::equal(delLists_[type], other.delLists_[type], &RowColTime::Equals);
  });
}

template <typename Test>
bool RowColDeleteList::AnyReaching(const RowColTime& time, DeleteType type, Test test) const {
  for (const RowColTime& entry : delLists_[type]) {
    const auto order = entry.CmpCellTS(time);
    // For time 7 in a list of 9, 7 and 5, DeleteTypeAll tests 9 and 7, DeleteTypeExact just 7, and
    // both stop at 5.
    if (order < 0) break;
    if ((type == DeleteTypeAll || order == 0) && test(entry)) return true;
  }
  return false;
}

bool RowColDeleteList::Matches(const RowColTime& value) const {
  const auto isNewer = [&](const RowColTime& entry) { return entry.CmpEntryTS(value) > 0; };
  return AnyReaching(value, DeleteTypeAll, isNewer) || AnyReaching(value, DeleteTypeExact, isNewer);
}

bool RowColDeleteList::SubsumesDelete(const RowColTime& time, DeleteType type) const {
  const auto covers = [&](const RowColTime& entry) {
    // A missing entry time on either side counts as covered.
    return !time.HasEntryTS() || !entry.HasEntryTS() || entry.EntryTime() >= time.EntryTime();
  };
  return AnyReaching(time, DeleteTypeAll, covers) ||
         (type == DeleteTypeExact && AnyReaching(time, DeleteTypeExact, covers));
}

// `foldedList` is cleared first, so it must be neither this list nor `excludeList`.
void RowColDeleteList::Fold(const RowColDeleteList* excludeList, int64_t minCellTS,
                            int64_t minEntryTS, bool supportsMultiDelAll,
                            RowColDeleteList* foldedList) const {
  foldedList->Clear();
  for (const DeleteType type : kDeleteTypes) {
    for (const RowColTime& time : delLists_[type]) {
      if (time.CellTS() <= minCellTS) continue;
      if (minEntryTS != 0 && !(time.HasEntryTS() && time.EntryTS() > minEntryTS)) continue;
      if (excludeList && excludeList->SubsumesDelete(time, type)) continue;
      if (foldedList->SubsumesDelete(time, type)) continue;
      foldedList->Append(time, type);
      // The bounds were applied above, so the one kept is the newest that passed them. The break
      // ends only this type; exact deletes still follow.
      if (type == DeleteTypeAll && !supportsMultiDelAll) break;
    }
  }
}

void RowColDeleteList::ValidateList() const {
  for (const auto& list : delLists_) {
    for (size_t i = 1; i < list.size(); ++i) {
      auto cmp = list[i].CmpCellTS(list[i - 1]);
      VESK_CHECK(cmp <= 0);
      if (cmp == 0) cmp = list[i].CmpEntryTS(list[i - 1]);
      VESK_CHECK(cmp < 0);
    }
  }
}

void RowColDeleteList::ValidateFoldedList() const {
  ValidateList();
  RowColDeleteList tmpList;
  // The exact deletes stay out, since each would subsume itself.
  tmpList.delLists_[DeleteTypeAll] = delLists_[DeleteTypeAll];
  for (const RowColTime& ts : delLists_[DeleteTypeExact]) {
    VESK_CHECK(!tmpList.SubsumesDelete(ts, DeleteTypeExact));
  }
}

}  // namespace vesk::fs
