// The filters that terms become, each turning its arguments into its kind's state message. The
// arguments are checked here, when the envelope is built, which the parser does for each term as it
// reads it, so that a wrong one is refused where its term stands. Every argument follows the rules
// of filter_arguments.cc, and every count of arguments is checked.

#include <algorithm>
#include <string>
#include <vector>

#include "base/string_printf.h"
#include "dbfilters.pb.h"
#include "table/filter_objects.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// How a filter words the log line of a wrong argument count: each kind keeps its own.
enum class CountLine { kError, kErrorNewline, kMixedNewline, kPlain };

// A leaf of a known kind: its name and id come from the name table.
template <const char* kName, uint32_t Id>
class Leaf : public VeskCFilter {
 public:
  // Public so that createFilter can use it as a case label. Two kinds with the same id would not
  // compile there, since a switch refuses duplicate cases.
  static constexpr uint32_t kId = Id;

 protected:
  // kName has to be an array with static storage, as a string literal cannot be a template
  // argument. VESK_FILTER_NAME below declares these arrays.
  Leaf() : VeskCFilter(kName, Id) {}
  StringRef name() const { return filterName(); }

  // Logs that the filter did not get `expected` arguments; null, for the caller to return.
  FilterMsg* WrongCount(int expected, CountLine line) const {
    // The choices differ only in the opening word and the trailing newline; the two counts are
    // reported alike.
    switch (line) {
      case CountLine::kError:
        TRACE(LibHbaseApi, Err, "ERROR: Filter '%s' num args %d invalid, expected %d", name(),
              numArgs(), expected);
        break;
      case CountLine::kErrorNewline:
        TRACE(LibHbaseApi, Err, "ERROR: Filter '%s' num args %d invalid, expected %d\n", name(),
              numArgs(), expected);
        break;
      case CountLine::kMixedNewline:
        TRACE(LibHbaseApi, Err, "Error: Filter '%s' num args %d invalid, expected %d\n", name(),
              numArgs(), expected);
        break;
      case CountLine::kPlain:
        TRACE(LibHbaseApi, Err, "Filter '%s' num args %d invalid, expected %d", name(), numArgs(),
              expected);
        break;
    }
    return nullptr;
  }
  // A filter of a list that no argument would leave empty.
  FilterMsg* AtLeastOne() const {
    // The 0 is part of the text, so this suits only a caller that has already seen numArgs() == 0.
    TRACE(LibHbaseApi, Err, "Filter '%s' num args 0 invalid, expected at least 1", name());
    return nullptr;
  }
};

// The comparison of the compare filters: an operator and a comparator, each set only when given.
bool FillComparison(FilterComparatorProto* comparison, const std::string& op,
                    const std::string& comparator) {
  // On false the message may be half filled, for example with an operator but no comparator. The
  // callers then return null and drop their state, so none of it reaches an envelope.
  if (!op.empty() && setCompareOp(comparison, op) != 0) return false;
  // mutable_comparator() creates the submessage when called, so it is reached only for a non-empty
  // comparator. Calling it earlier would leave an empty comparator present in the message instead
  // of none.
  if (!comparator.empty() &&
      setComparatorProto(comparison->mutable_comparator(), comparator) != 0) {
    return false;
  }
  return true;
}

// Spells the name from the class identifier, so kPageFilter holds "PageFilter". It must be as long
// as the key in createFilterMap, because extractFilter uses its length to find where the arguments
// start.
#define VESK_FILTER_NAME(Class) constexpr char k##Class[] = #Class;
VESK_FILTER_NAME(ColumnCountGetFilter)
VESK_FILTER_NAME(ColumnPaginationFilter)
VESK_FILTER_NAME(ColumnPrefixFilter)
VESK_FILTER_NAME(ColumnRangeFilter)
VESK_FILTER_NAME(DependentColumnFilter)
VESK_FILTER_NAME(FamilyFilter)
VESK_FILTER_NAME(FirstKeyOnlyFilter)
VESK_FILTER_NAME(FirstKeyValueMatchingQualifiersFilter)
VESK_FILTER_NAME(FuzzyRowFilter)
VESK_FILTER_NAME(InclusiveStopFilter)
VESK_FILTER_NAME(KeyOnlyFilter)
VESK_FILTER_NAME(MultipleColumnPrefixFilter)
VESK_FILTER_NAME(PageFilter)
VESK_FILTER_NAME(PrefixFilter)
VESK_FILTER_NAME(QualifierFilter)
VESK_FILTER_NAME(RandomRowFilter)
VESK_FILTER_NAME(RowFilter)
VESK_FILTER_NAME(SingleColumnValueFilter)
VESK_FILTER_NAME(SingleColumnValueExcludeFilter)
VESK_FILTER_NAME(TimestampsFilter)
VESK_FILTER_NAME(ValueFilter)
#undef VESK_FILTER_NAME

class ColumnCountGetFilter final : public Leaf<kColumnCountGetFilter, 0x186c38c3> {
 public:
  // The steps that the leaves share: return an envelope already built, check the arguments, fill
  // the state message, and let serializeProtoBuf wrap and keep it. A failure returns null before
  // that last step, so nothing is kept and the next call checks again. The filter owns the
  // envelope it returns; the caller must not delete it.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 1) return WrongCount(1, CountLine::kErrorNewline);
    ColumnCountGetFilterProto state;
    // An empty argument is not an error: nothing is read and the limit stays unset. A non-empty
    // one that getInt refuses fails the whole filter.
    if (!arg(0).empty()) {
      int32_t limit = 0;
      if (getInt(arg(0), &limit) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve limit");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Limit: %d", limit);
      state.set_limit(limit);
    }
    return serializeProtoBuf(state);
  }
};

class ColumnPaginationFilter final : public Leaf<kColumnPaginationFilter, 0x8285f556> {
 public:
  // The limit and the offset are independent: ('10', '') sets only the limit, ('', '20') only the
  // offset. Both arguments must still be there, even if empty.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 2) return WrongCount(2, CountLine::kMixedNewline);
    ColumnPaginationFilterProto state;
    // Serves both numbers in turn. Each is stored straight after its own successful read, so a
    // limit is not carried over into the offset.
    int32_t value = 0;
    if (!arg(0).empty()) {
      if (getInt(arg(0), &value) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve limit");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Limit: %d", value);
      state.set_limit(value);
    }
    if (!arg(1).empty()) {
      if (getInt(arg(1), &value) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve offset");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Offset: %d", value);
      state.set_offset(value);
    }
    return serializeProtoBuf(state);
  }
};

class ColumnPrefixFilter final : public Leaf<kColumnPrefixFilter, 0x9c81c84e> {
 public:
  // The prefix is stored as it stands, with no reading that could fail, so a wrong count is the
  // one cause of null here.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 1) return WrongCount(1, CountLine::kError);
    ColumnPrefixFilterProto state;
    if (!arg(0).empty()) {
      TRACE(LibHbaseApi, Debug, "Prefix: %s", Shown(arg(0)));
      state.set_prefix(arg(0));
    }
    return serializeProtoBuf(state);
  }
};

class ColumnRangeFilter final : public Leaf<kColumnRangeFilter, 0x1aad36f1> {
 public:
  // The arguments are the min column, its flag, the max column and its flag. An empty column
  // leaves that end of the range unset, so ('', '', 'm', flag) sets only the max column and its
  // flag.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 4) return WrongCount(4, CountLine::kErrorNewline);
    ColumnRangeFilterProto state;
    // The two checks below use this only as somewhere to put the result. What they read is
    // dropped, because the column it belongs to is empty; they exist to refuse a flag that cannot
    // be read.
    bool inclusive = false;
    // An inclusive flag belongs to its column and is set only with it, but is never taken unread.
    if (arg(0).empty() && !arg(1).empty() && getBool(arg(1), &inclusive) != 0) {
      TRACE(LibHbaseApi, Err, "Could not retrieve minInclusive");
      return nullptr;
    }
    if (arg(2).empty() && !arg(3).empty() && getBool(arg(3), &inclusive) != 0) {
      TRACE(LibHbaseApi, Err, "Could not retrieve maxInclusive");
      return nullptr;
    }
    if (!arg(0).empty()) {
      TRACE(LibHbaseApi, Debug, "Min: %s", Shown(arg(0)));
      state.set_mincolumn(arg(0));
      // With a column given, its flag is read even when empty, so getBool decides whether an empty
      // flag will do. Empty flags are passed over only beside an empty column.
      if (getBool(arg(1), &inclusive) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve minInclusive");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Min included: %d\n", inclusive);
      state.set_mincolumninclusive(inclusive);
    }
    if (!arg(2).empty()) {
      TRACE(LibHbaseApi, Debug, "Max: %s", Shown(arg(2)));
      state.set_maxcolumn(arg(2));
      if (getBool(arg(3), &inclusive) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve maxInclusive");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Max included: %d\n", inclusive);
      state.set_maxcolumninclusive(inclusive);
    }
    return serializeProtoBuf(state);
  }
};

// Family and qualifier, then optionally whether to drop the dependent column, an operator and a
// comparator. Fewer than the family and the qualifier, or more than all five, is a wrong count, as
// for any other filter.
class DependentColumnFilter final : public Leaf<kDependentColumnFilter, 0x1327171f> {
 public:
  FilterMsg* getFilterMsg() override {
    constexpr int kMostArgs = 5;
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    // Too few and too many name different bounds: one argument logs "expected 2", six log
    // "expected 5". The upper check also lets the == 5 below stand for "a comparator was given".
    if (numArgs() < 2) return WrongCount(2, CountLine::kError);
    if (numArgs() > kMostArgs) return WrongCount(kMostArgs, CountLine::kError);
    DependentColumnFilterProto state;
    if (!arg(0).empty()) {
      TRACE(LibHbaseApi, Debug, "Family: %s", Shown(arg(0)));
      state.set_columnfamily(arg(0));
    }
    if (!arg(1).empty()) {
      TRACE(LibHbaseApi, Debug, "Qualifier: %s", Shown(arg(1)));
      state.set_columnqualifier(arg(1));
    }
    // Optional by count, not by content: a third argument that is present but empty still goes to
    // getBool. With two arguments the field stays unset.
    if (numArgs() >= 3) {
      bool drop = false;
      if (getBool(arg(2), &drop) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve dropDependentColumn");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "DropDependentColumn: %d", drop);
      state.set_dropdependentcolumn(drop);
    }
    // This creates the submessage as well as giving its address, so a filter of only a family and
    // a qualifier still carries a comparison with nothing set in it.
    FilterComparatorProto* comparison = state.mutable_filtercomparator();
    // An empty operator is skipped, but an empty fifth argument is still handed to
    // setComparatorProto, whose result decides. FillComparison skips both, so putting it here
    // would change what an empty comparator does.
    if (numArgs() >= 4 && !arg(3).empty() && setCompareOp(comparison, arg(3)) != 0) return nullptr;
    if (numArgs() == 5 && setComparatorProto(comparison->mutable_comparator(), arg(4)) != 0) {
      return nullptr;
    }
    TRACE(LibHbaseApi, Err, " cf=%s qual=%s", Shown(arg(0)), Shown(arg(1)));
    TRACE(LibHbaseApi, Err, " compOp=%d", comparison->compareop());
    return serializeProtoBuf(state);
  }
};

// The four compare filters: an operator and a comparator. Two of them say ERROR in their count
// message.
template <const char* kName, uint32_t Id, typename State, bool kSaysError>
class CompareFilter final : public Leaf<kName, Id> {
 public:
  FilterMsg* getFilterMsg() override {
    // The this-> is needed because the base class depends on the template parameters: plain names
    // would not be looked up in it.
    if (FilterMsg* cached = this->cachedFilterMsg()) return cached;
    if (this->numArgs() != 2) {
      return this->WrongCount(2, kSaysError ? CountLine::kError : CountLine::kPlain);
    }
    // State must offer mutable_filtercomparator(), which is all that is asked of it here besides
    // being serializable. An empty operator and an empty comparator are both accepted, so two
    // empty arguments still give an envelope.
    State state;
    if (!FillComparison(state.mutable_filtercomparator(), this->arg(0), this->arg(1))) {
      return nullptr;
    }
    return this->serializeProtoBuf(state);
  }
};
using FamilyFilter = CompareFilter<kFamilyFilter, 0x80e32faa, FamilyFilterProto, true>;
using QualifierFilter = CompareFilter<kQualifierFilter, 0xe56c8254, QualifierFilterProto, false>;
using RowFilter = CompareFilter<kRowFilter, 0x469dbd04, RowFilterProto, false>;
using ValueFilter = CompareFilter<kValueFilter, 0xac0ecadb, ValueFilterProto, true>;

// Takes no arguments: one given would mean nothing.
class FirstKeyOnlyFilter final : public Leaf<kFirstKeyOnlyFilter, 0xf1482e61> {
 public:
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 0) return WrongCount(0, CountLine::kPlain);
    // The state has no fields set, so the kind id in the envelope says everything. The temporary
    // lasts until the call returns, by which time it has been turned into bytes.
    return serializeProtoBuf(FirstKeyOnlyFilterProto());
  }
};

class FirstKeyValueMatchingQualifiersFilter final
    : public Leaf<kFirstKeyValueMatchingQualifiersFilter, 0x27a7bb52> {
 public:
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() == 0) return AtLeastOne();
    FirstKeyValueMatchingQualifiersFilterProto state;
    // Qualifiers go in as given: their order is kept, and duplicates and empty ones are added like
    // the rest.
    for (const std::string& qualifier : args()) {
      TRACE(LibHbaseApi, Debug, "Qualifier: %s", Shown(qualifier));
      state.add_qualifiers(qualifier);
    }
    return serializeProtoBuf(state);
  }
};

// Pairs of a row key and its mask of '0's and '1's.
class FuzzyRowFilter final : public Leaf<kFuzzyRowFilter, 0xd5cd0f36> {
 public:
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    // Zero needs its own test because 0 % 2 is 0. The even count is what lets the loop below read
    // arg(i + 1) without checking the bound.
    if (numArgs() == 0 || numArgs() % 2 != 0) {
      TRACE(LibHbaseApi, Err,
            "Error: Filter '%s' num args %d invalid, expected non-zero multiple of 2", name(),
            numArgs());
      return nullptr;
    }
    FuzzyRowFilterProto state;
    for (int i = 0; i < numArgs(); i += 2) {
      const std::string& key = arg(i);
      const std::string& mask = arg(i + 1);
      // Two empty texts would pass the equal-length test below, so emptiness is refused first.
      if (key.empty() || mask.empty()) {
        TRACE(LibHbaseApi, Err, "Unable to read row-key(length: %d), fuzzy info(length: %d)",
              key.size(), mask.size());
        return nullptr;
      }
      // The mask has one character for each byte of the key, so a key of 'ab12' needs a mask of
      // four, such as '0011'.
      if (key.size() != mask.size()) {
        TRACE(LibHbaseApi, Err,
              "The length of row-key(length: %d) and fuzzy info byte array(length: %d) are not "
              "equal",
              key.size(), mask.size());
        return nullptr;
      }
      // Turns the mask's characters into byte values: '0011' becomes the bytes 0, 0, 1, 1. The
      // check before the subtraction keeps each result at 0 or 1; a '2' anywhere fails the whole
      // filter.
      std::string fuzzy(mask.size(), '\0');
      for (size_t j = 0; j < mask.size(); ++j) {
        if (mask[j] != '0' && mask[j] != '1') {
          TRACE(LibHbaseApi, Err, "Fuzzy info byte array incorrect, only '0's and '1's allowed");
          return nullptr;
        }
        fuzzy[j] = static_cast<char>(mask[j] - '0');
      }
      // Added once this pair has passed its checks. A bad pair later on still fails the filter,
      // and the pairs already added go with the state.
      BytesBytesPairProto* pair = state.add_fuzzykeysdata();
      pair->set_first(key);
      pair->set_second(fuzzy);
    }
    return serializeProtoBuf(state);
  }
};

class InclusiveStopFilter final : public Leaf<kInclusiveStopFilter, 0xe73dbdb8> {
 public:
  // An empty argument gives an envelope without a stop row instead of null; other text is stored
  // as it stands.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 1) return WrongCount(1, CountLine::kError);
    InclusiveStopFilterProto state;
    if (!arg(0).empty()) {
      TRACE(LibHbaseApi, Debug, "Stop row-key: %s", Shown(arg(0)));
      state.set_stoprowkey(arg(0));
    }
    return serializeProtoBuf(state);
  }
};

class KeyOnlyFilter final : public Leaf<kKeyOnlyFilter, 0xbe2b7415> {
 public:
  // Accepts none or one. With none the flag stays unset; one that is given is read even when
  // empty, unlike the limit of ColumnCountGetFilter, so getBool decides about it.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() > 1) return WrongCount(1, CountLine::kPlain);
    KeyOnlyFilterProto state;
    if (numArgs() == 1) {
      bool lenAsVal = false;
      if (getBool(arg(0), &lenAsVal) != 0) {
        TRACE(LibHbaseApi, Err, "Could not lenAsVal");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "LenAsVal: %d", lenAsVal);
      state.set_lenasval(lenAsVal);
    }
    return serializeProtoBuf(state);
  }
};

// Whether prefix a goes before prefix b: below it over their common length. Prefixes equal over
// that length keep their order, so a longer prefix given first stays first.
bool SortsBefore(const std::string& a, const std::string& b) {
  // "abc" against "abd" is true, while "abc" against "ab" compares "ab" with "ab" and is false
  // both ways. Such ties do not carry over: "a" ties with "aa" and with "ab", yet "aa" goes before
  // "ab". This is therefore no strict weak ordering, and must not be passed to std::sort or
  // std::stable_sort, which require one.
  const size_t common = std::min(a.size(), b.size());
  return StringRef(a).substr(0, common) < StringRef(b).substr(0, common);
}

class MultipleColumnPrefixFilter final : public Leaf<kMultipleColumnPrefixFilter, 0x4705b87e> {
 public:
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() == 0) return AtLeastOne();
    MultipleColumnPrefixFilterProto state;
    // Marks the arguments already written out, one for each step; the arguments themselves are not
    // moved. For "b", "ab", "a" the first step picks "ab", which beats "b" and ties with "a"; the
    // second picks "a" and the third "b", giving "ab", "a", "b".
    std::vector<bool> taken(args().size(), false);
    for (size_t step = 0; step < args().size(); ++step) {
      // The search for the first argument not yet taken needs no bound: at this point only `step`
      // of them are taken, which is fewer than there are.
      size_t candidate = 0;
      while (taken[candidate]) ++candidate;
      // Arguments before the candidate are all taken, so the scan starts after it. The candidate
      // gives way only to one that sorts strictly before it, which leaves the earlier of two ties
      // in place.
      for (size_t i = candidate + 1; i < args().size(); ++i) {
        if (!taken[i] && SortsBefore(arg(i), arg(candidate))) candidate = i;
      }
      taken[candidate] = true;
      TRACE(LibHbaseApi, Debug, "Qualifier Prefix: %s", Shown(arg(candidate)));
      // Duplicates are separate arguments with their own marks, so a prefix given twice is added
      // twice.
      state.add_sortedprefixes(arg(candidate));
    }
    return serializeProtoBuf(state);
  }
};

class PageFilter final : public Leaf<kPageFilter, 0x36affe15> {
 public:
  // The page size is read as a 64-bit number, unlike the 32-bit limits of the column filters. An
  // empty argument leaves it unset.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 1) return WrongCount(1, CountLine::kPlain);
    PageFilterProto state;
    if (!arg(0).empty()) {
      int64_t pageSize = 0;
      if (getLong(arg(0), &pageSize) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve page size");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Page Size: %d", pageSize);
      state.set_pagesize(pageSize);
    }
    // Stands outside the branch above, so the count is set even when no page size was given.
    state.set_rowsaccepted(0);
    return serializeProtoBuf(state);
  }
};

class PrefixFilter final : public Leaf<kPrefixFilter, 0xe560ec58> {
 public:
  // Takes the same steps as ColumnPrefixFilter with its own message type: an empty argument leaves
  // the prefix unset and is no error.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 1) return WrongCount(1, CountLine::kPlain);
    PrefixFilterProto state;
    if (!arg(0).empty()) {
      TRACE(LibHbaseApi, Debug, "Prefix: %s", Shown(arg(0)));
      state.set_prefix(arg(0));
    }
    return serializeProtoBuf(state);
  }
};

class RandomRowFilter final : public Leaf<kRandomRowFilter, 0x69918e01> {
 public:
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    if (numArgs() != 1) return WrongCount(1, CountLine::kPlain);
    RandomRowFilterProto state;
    if (!arg(0).empty()) {
      float chance = 0;
      // What counts as a valid chance is up to getChance; a value it accepts is stored without a
      // further check here.
      if (getChance(arg(0), &chance) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve chance");
        return nullptr;
      }
      // The check comes first so that the text is not formatted when debug tracing is off. A
      // chance of 0.5 is shown as 0.500000.
      if (TRACE_ENABLED(LibHbaseApi, Debug)) {
        TRACE(LibHbaseApi, Debug, "Chance: %s", StringPrintf("%f", chance));
      }
      state.set_chance(chance);
    }
    return serializeProtoBuf(state);
  }
};

// Family, qualifier, operator and comparator, then optionally whether a row without the column is
// dropped and whether only the latest version counts.
bool FillSingleColumnValue(const VeskCFilter& filter, SingleColumnValueFilterProto* state) {
  const std::vector<std::string>& args = filter.args();
  // Five is refused because the two flags come together or not at all. The fixed indexes below, up
  // to 3 and then 4 and 5, rely on this test.
  if (args.size() != 4 && args.size() != 6) {
    // Into the trace like every other count: the caller's standard output is not the library's.
    TRACE(LibHbaseApi, Err, "ERROR: Filter '%s' num args %d invalid, expected 4 or 6",
          filter.filterName(), args.size());
    return false;
  }
  // Taken before the operator and the comparator are looked at, so the comparison is present in
  // the message even when both are empty.
  FilterComparatorProto* comparison = state->mutable_filtercomparator();
  if (!args[0].empty()) {
    TRACE(LibHbaseApi, Debug, "Family: %s", Shown(args[0]));
    state->set_columnfamily(args[0]);
  }
  if (!args[1].empty()) {
    TRACE(LibHbaseApi, Debug, "Qualifier: %s", Shown(args[1]));
    state->set_columnqualifier(args[1]);
  }
  if (!FillComparison(comparison, args[2], args[3])) return false;
  if (args.size() == 6) {
    bool flag = false;
    // Unlike the four texts before them, the flags are read even when empty. One variable serves
    // both, each stored after its own successful read.
    if (getBool(args[4], &flag) != 0) {
      TRACE(LibHbaseApi, Err, "Could not retrieve filterIfMissing");
      return false;
    }
    TRACE(LibHbaseApi, Debug, "FilterIfMissing: %d", flag);
    state->set_filterifmissing(flag);
    if (getBool(args[5], &flag) != 0) {
      TRACE(LibHbaseApi, Err, "Could not retrieve latestVersionOnly");
      return false;
    }
    TRACE(LibHbaseApi, Debug, "LatestVersionOnly: %d", flag);
    state->set_latestversiononly(flag);
  }
  return true;
}

class SingleColumnValueFilter final : public Leaf<kSingleColumnValueFilter, 0x3d83d73d> {
 public:
  // The count is not checked here because FillSingleColumnValue does that and logs it.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    SingleColumnValueFilterProto state;
    if (!FillSingleColumnValue(*this, &state)) return nullptr;
    return serializeProtoBuf(state);
  }
};

class SingleColumnValueExcludeFilter final
    : public Leaf<kSingleColumnValueExcludeFilter, 0x8f3d668d> {
 public:
  // This kind's state is a wrapper around the message that SingleColumnValueFilter sends bare. The
  // nested message is filled in place, so both kinds follow the same argument rules.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    SingleColumnValueExcludeFilterProto state;
    if (!FillSingleColumnValue(*this, state.mutable_singlecolumnvaluefilter())) return nullptr;
    return serializeProtoBuf(state);
  }
};

class TimestampsFilter final : public Leaf<kTimestampsFilter, 0xf97998a3> {
 public:
  // There is no count check: without arguments the loop does not run, and the envelope holds an
  // empty list. Otherwise the order and duplicates are kept, and one unreadable timestamp fails
  // the whole filter.
  FilterMsg* getFilterMsg() override {
    if (FilterMsg* cached = cachedFilterMsg()) return cached;
    TimestampsFilterProto state;
    for (const std::string& text : args()) {
      int64_t timestamp = 0;  // Also for an empty argument.
      if (getLong(text, &timestamp) != 0) {
        TRACE(LibHbaseApi, Err, "Could not retrieve timestamp");
        return nullptr;
      }
      TRACE(LibHbaseApi, Debug, "Timestamp: %d", timestamp);
      state.add_timestamps(timestamp);
    }
    return serializeProtoBuf(state);
  }
};

}  // namespace

// Makes a filter that has no arguments yet; extractFilter fills them in afterwards, and
// getFilterMsg is meaningful only then. A new leaf needs a case here and a row with the same id in
// createFilterMap: without the case its name would be found but no filter made.
std::unique_ptr<VeskCFilter> VeskCFilter::createFilter(uint32_t id) {
  switch (id) {
    case ColumnCountGetFilter::kId:
      return std::make_unique<ColumnCountGetFilter>();
    case ColumnPaginationFilter::kId:
      return std::make_unique<ColumnPaginationFilter>();
    case ColumnPrefixFilter::kId:
      return std::make_unique<ColumnPrefixFilter>();
    case ColumnRangeFilter::kId:
      return std::make_unique<ColumnRangeFilter>();
    case DependentColumnFilter::kId:
      return std::make_unique<DependentColumnFilter>();
    case FamilyFilter::kId:
      return std::make_unique<FamilyFilter>();
    case FirstKeyOnlyFilter::kId:
      return std::make_unique<FirstKeyOnlyFilter>();
    case FirstKeyValueMatchingQualifiersFilter::kId:
      return std::make_unique<FirstKeyValueMatchingQualifiersFilter>();
    case FuzzyRowFilter::kId:
      return std::make_unique<FuzzyRowFilter>();
    case InclusiveStopFilter::kId:
      return std::make_unique<InclusiveStopFilter>();
    case KeyOnlyFilter::kId:
      return std::make_unique<KeyOnlyFilter>();
    case MultipleColumnPrefixFilter::kId:
      return std::make_unique<MultipleColumnPrefixFilter>();
    case PageFilter::kId:
      return std::make_unique<PageFilter>();
    case PrefixFilter::kId:
      return std::make_unique<PrefixFilter>();
    case QualifierFilter::kId:
      return std::make_unique<QualifierFilter>();
    case RandomRowFilter::kId:
      return std::make_unique<RandomRowFilter>();
    case RowFilter::kId:
      return std::make_unique<RowFilter>();
    case SingleColumnValueFilter::kId:
      return std::make_unique<SingleColumnValueFilter>();
    case SingleColumnValueExcludeFilter::kId:
      return std::make_unique<SingleColumnValueExcludeFilter>();
    case TimestampsFilter::kId:
      return std::make_unique<TimestampsFilter>();
    case ValueFilter::kId:
      return std::make_unique<ValueFilter>();
    // Also reached for ids that the name table does know: the comparators, FilterList, SkipFilter
    // and WhileMatchFiter are not made from a term's name, so extractFilter returns null for them.
    default:
      return nullptr;
  }
}

}  // namespace vesk::fs
