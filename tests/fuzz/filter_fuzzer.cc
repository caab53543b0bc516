// Input: a filter string, as a caller hands it to a get or a scan, with its length and no NUL.
// What parses must serialize, and build the same envelope again once released.

#include "dbfilters.pb.h"
#include "fuzz/fuzz_target.h"
#include "table/filter_parser.h"

namespace vesk::fs::test {

std::vector<std::string> Seeds() {
  return {
      "PrefixFilter('it''s') AND (PageFilter(3) OR SKIP ValueFilter(>=, 'substring:s'))",
      "WHILE RowFilter(<=, 'binary:x') OR SingleColumnValueFilter('f', 'q', =, 'binary:abc', "
      "true, FALSE)",
      "SingleColumnValueExcludeFilter('f', 'q', !=, 'regexstring:a.*b') AND "
      "ColumnPaginationFilter(3, 4) AND KeyOnlyFilter(TRUE)",
      "TimestampsFilter(5, '', 7) OR ColumnCountGetFilter(12) OR FamilyFilter(=, 'binaryprefix:f')",
      "ColumnRangeFilter('a', false, 'z', TRUE) AND (ColumnPrefixFilter('p') OR "
      "InclusiveStopFilter('k'))",
      "FirstKeyOnlyFilter() AND FirstKeyValueMatchingQualifiersFilter('a', '', 'b') AND "
      "MultipleColumnPrefixFilter(b, ab, a)",
      "FuzzyRowFilter('abc', '010') OR RandomRowFilter(0.25) OR "
      "DependentColumnFilter('f', 'q', true, =, 'binary:v') OR QualifierFilter(>, 'binary:')",
  };
}

void TryInput(std::string_view input) {
  FilterSerializer serializer(input.data(), static_cast<uint32_t>(input.size()));
  const FilterMsg* envelope = serializer.parseFilter();
  if (envelope == nullptr) return;
  const std::string bytes = envelope->SerializeAsString();
  VESK_CHECK(serializer.getFilterMsg() == envelope);
  serializer.releaseFilterMsg();
  const FilterMsg* again = serializer.getFilterMsg();
  VESK_CHECK(again != nullptr && again->SerializeAsString() == bytes);
}

}  // namespace vesk::fs::test
