#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rowformat/row_time.h"

namespace vesk::fs {

enum DeleteType {
  DeleteTypeAll,    // Every version up to its cell time.
  DeleteTypeExact,  // The version with its cell time.
  DeleteTypeMax,
};

// The delete markers met in one merge, by type. Each list is in delete order: the latest cell time
// first, and among equal ones the one written last.
class RowColDeleteList {
 public:
  // Inserts in order, unless an equal delete is there.
  void Add(const RowColTime& time, DeleteType type);
  // For a caller that produces the order itself.
  void Append(const RowColTime& time, DeleteType type) { delLists_[type].push_back(time); }
  void Clear();

  std::span<const RowColTime> DelList(DeleteType type) const { return delLists_[type]; }
  size_t NumDeletes(DeleteType type) const { return delLists_[type].size(); }
  bool IsEmpty(DeleteType type) const { return delLists_[type].empty(); }
  bool Equals(const RowColDeleteList& other) const;

  // Whether a delete covers the value's cell time and was written strictly after it.
  bool Matches(const RowColTime& value) const;

  // Whether the given delete would add nothing.
  bool SubsumesDelete(const RowColTime& time, DeleteType type) const;

  // Fills `foldedList` with the deletes that still matter: those above both bounds (`minEntryTS` 0
  // is none) that neither `excludeList` nor another one subsumes. Without `supportsMultiDelAll`
  // only the newest of DeleteTypeAll stays.
  void Fold(const RowColDeleteList* excludeList, int64_t minCellTS, int64_t minEntryTS,
            bool supportsMultiDelAll, RowColDeleteList* foldedList) const;

  // Assertions of the order, and that no exact delete is subsumed by the others.
  void ValidateList() const;
  void ValidateFoldedList() const;

 private:
  // Whether `test` holds for a delete whose cell time reaches that of `time`.
  template <typename Test>
  bool AnyReaching(const RowColTime& time, DeleteType type, Test test) const;

  std::array<std::vector<RowColTime>, DeleteTypeMax> delLists_;
};

}  // namespace vesk::fs
