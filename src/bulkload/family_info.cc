/*
 * Keeps a time range for each family and widens it as ranges come in, from single calls or from
 * another builder; Init must set the families first, since ranges for others are dropped.
 */
#include "bulkload/family_info.h"

#include <algorithm>

namespace vesk::fs {

void FamilyInfoBuilder::Init(std::span<const int> familyIds) {
  nFamilies_ = static_cast<int>(familyIds.size());
  hint_ = 0;
  wantCellTSRange_ = true;
  wantMaxEntryTm_ = false;
  if (familyIds.size() <= kInlineFamilies) {
    heapFamilies_.reset();
    families_ = inlineFamilies_;
  } else {
    heapFamilies_ = std::make_unique<Info[]>(familyIds.size());
    families_ = heapFamilies_.get();
  }
  for (int i = 0; i < nFamilies_; ++i) families_[i] = Info{.familyId = familyIds[i]};
}

FamilyInfoBuilder::Info* FamilyInfoBuilder::Find(int familyId) {
  for (int tried = 0; tried < nFamilies_; ++tried) {
    // The search starts after the last hit and wraps. With families 10, 20, 30, asking in that
    // order hits at the first try each time; asking for 10 after 20 tries 30 first. A miss leaves
    // the hint alone.
    const int i = (hint_ + tried) % nFamilies_;
    if (families_[i].familyId == familyId) {
      hint_ = (i + 1) % nFamilies_;
      return &families_[i];
    }
  }
  return nullptr;
}

void FamilyInfoBuilder::Widen(int familyId, const DBTimeRange& range) {
  Info* info = Find(familyId);
  if (!info) return;
  info->timeRange.mints_ = std::min(info->timeRange.mints_, range.mints_);
  info->timeRange.maxts_ = std::max(info->timeRange.maxts_, range.maxts_);
}

void FamilyInfoBuilder::UpdateTimeRangeInfo(const FamilyInfoBuilder& other) {
  for (const Info& info : other.Families()) Widen(info.familyId, info.timeRange);
}

}  // namespace vesk::fs
