// One pre-encoded row on its way from the encoder to the bulk loader. It owns none of its bytes.
#pragma once

#include "base/string_ref.h"
#include "rowformat/reducer.h"

namespace vesk::fs {

struct BulkLoadRow {
  static constexpr int kMaxFamilies = 64;

  // One family's encoded cells and the range of their time stamps.
  struct FamilyInfo {
    int id = 0;
    int len = 0;
    StringRef data;  // Exactly `len` bytes.
    DBTimeRange timeRange;
  };

  // Back to a fresh row: no key, no family, every range empty.
  void Reset() { *this = {}; }

  StringRef key;
  int nFam = 0;  // Entries of famInfos in use, from the first.
  FamilyInfo famInfos[kMaxFamilies];
};

}  // namespace vesk::fs
