// The time stamps of a spill's cells, per family, for the ranges its SpillMapEntry records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rowformat/reducer.h"

namespace vesk::fs {

// One range per family, found by a cyclic search from where the last one ended. One thread.
class FamilyInfoBuilder {
 public:
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;
    int64_t maxEntryTm = 0;  // Unused by bulk loads.
  };

  FamilyInfoBuilder() = default;
  FamilyInfoBuilder(const FamilyInfoBuilder&) = delete;
  FamilyInfoBuilder& operator=(const FamilyInfoBuilder&) = delete;

  // One empty range per family, in this order.
  void Init(std::span<const int> familyIds);

  // The family's entry, or null when it has none.
  Info* Find(int familyId);
  // Widens the family's range; a family it does not know is ignored.
  void Widen(int familyId, const DBTimeRange& range);
  // Widens every range by the other builder's range of the same family.
  void UpdateTimeRangeInfo(const FamilyInfoBuilder& other);

  int NumFamilies() const { return nFamilies_; }
  std::span<const Info> Families() const { return {families_, static_cast<size_t>(nFamilies_)}; }

 private:
  static constexpr int kInlineFamilies = 4;

  Info inlineFamilies_[kInlineFamilies];
  std::unique_ptr<Info[]> heapFamilies_;
  Info* families_ = inlineFamilies_;
  int nFamilies_ = 0;
  int hint_ = 0;
  bool wantCellTSRange_ = true;
  bool wantMaxEntryTm_ = false;
};

}  // namespace vesk::fs
