// The name table, the reading of one term, and the filters made of other filters.

#include "table/filter_objects.h"

#include <cstdio>
#include <map>

#include "base/errors.h"
#include "base/string_printf.h"
#include "dbfilters.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using CharIntMap = std::map<std::string_view, uint32_t>;

// The kind ids that the table servers know the names by. WhileMatchFiter is spelt as callers have
// always written it.
CharIntMap createFilterMap() {
  // The ids are repeated as template arguments of the leaves and as constants of the combined
  // filters below, and the copies must agree. A name listed twice would not be reported, as the
  // map keeps one entry for each key.
  CharIntMap map = {
      {"ColumnCountGetFilter", 0x186c38c3},
      {"ColumnPaginationFilter", 0x8285f556},
      {"ColumnPrefixFilter", 0x9c81c84e},
      {"ColumnRangeFilter", 0x1aad36f1},
      {"DependentColumnFilter", 0x1327171f},
      {"FamilyFilter", 0x80e32faa},
      {"FilterList", 0xa42ebf64},
      {"FirstKeyOnlyFilter", 0xf1482e61},
      {"FirstKeyValueMatchingQualifiersFilter", 0x27a7bb52},
      {"FuzzyRowFilter", 0xd5cd0f36},
      {"InclusiveStopFilter", 0xe73dbdb8},
      {"KeyOnlyFilter", 0xbe2b7415},
      {"MultipleColumnPrefixFilter", 0x4705b87e},
      {"PageFilter", 0x36affe15},
      {"PrefixFilter", 0xe560ec58},
      {"QualifierFilter", 0xe56c8254},
      {"RandomRowFilter", 0x69918e01},
      {"RowFilter", 0x469dbd04},
      {"SingleColumnValueFilter", 0x3d83d73d},
      {"SingleColumnValueExcludeFilter", 0x8f3d668d},
      {"SkipFilter", 0xf3df8d05},
      {"TimestampsFilter", 0xf97998a3},
      {"ValueFilter", 0xac0ecadb},
      {"WhileMatchFiter", 0xa96ebe5a},
      {"BinaryComparator", 0x05f39865},
      {"BinaryPrefixComparator", 0xdf087157},
      {"BitComparator", 0x6d0837d5},
      {"NullComparator", 0x8543f5eb},
      {"RegexStringComparator", 0xe2d7ba40},
      {"SubstringComparator", 0x0f960e99},
  };
  for (const auto& [name, id] : map) TRACE(LibHbaseApi, Debug, " %s:0x%x\n", name, id);
  return map;
}

// Built on the first call, once even with several threads, and never freed, so the pointers into
// it that FilterIdOf gives out stay valid until the program ends.
const CharIntMap& filterMap() {
  static const CharIntMap* const map = new CharIntMap(createFilterMap());
  return *map;
}

constexpr size_t kMostNameLength = 100;

bool EndsName(char c) { return c == ' ' || c == '(' || c == '\t'; }

// Where the term that starts at `from` ends: its first ')' outside quotes, or `len` for none.
size_t ClosingParenthesis(const char* str, size_t len, uint32_t from) {
  // In "KeyOnlyFilter('a)b')" the ')' at index 16 lies inside quotes and is passed over, so the
  // result is 19. Nested parentheses are not counted.
  bool quoted = false;
  for (size_t i = from; i < len; ++i) {
    if (str[i] == '\'') {
      if (VeskCFilter::isQuoteUnescaped(str, len, static_cast<uint32_t>(i))) {
        quoted = !quoted;
      } else {
        // Together with the loop's own step this passes both quotes of the pair, so the second one
        // is not taken for an opening or closing quote.
        ++i;  // A doubled quote.
      }
    } else if (str[i] == ')' && !quoted) {
      return i;
    }
  }
  return len;
}

}  // namespace

// The match is exact, including case. The result points into the shared table and is not the
// caller's to free.
const uint32_t* FilterIdOf(std::string_view name) {
  const CharIntMap& map = filterMap();
  const auto found = map.find(name);
  return found != map.end() ? &found->second : nullptr;
}

VeskCFilter::~VeskCFilter() = default;

std::unique_ptr<VeskCFilter> VeskCFilter::extractFilter(const char* str, size_t len,
                                                        uint32_t curIdx) {
  const size_t close = ClosingParenthesis(str, len, curIdx);
  if (close >= len) {
    TRACE(LibHbaseApi, Err, "Invalid filter format");
    return nullptr;
  }
  // A ')' does not end a name, so "PageFilter) x" yields the name "PageFilter)", which the table
  // does not have. Text with none of the ending characters runs to the end and is refused as a
  // format error.
  size_t nameEnd = curIdx;
  while (nameEnd < len && !EndsName(str[nameEnd])) ++nameEnd;
  if (nameEnd >= len) {
    TRACE(LibHbaseApi, Err, "Invalid filter format");
    return nullptr;
  }
  const std::string_view name(str + curIdx, nameEnd - curIdx);
  if (name.size() > kMostNameLength) {
    TRACE(LibHbaseApi, Err, "Invalid filter name '%s'",
          std::string_view(str + curIdx, len - curIdx));
    return nullptr;
  }
  const uint32_t* id = FilterIdOf(name);
  if (id == nullptr) {
    TRACE(LibHbaseApi, Err, "Invalid filter name '%s'", name);
    return nullptr;
  }
  std::unique_ptr<VeskCFilter> filter = createFilter(*id);
  // A known name that is no leaf, such as SkipFilter, ends here, without a trace line of its own.
  if (filter == nullptr) return nullptr;
  // Counts from the first letter of the name through the ')'. "PageFilter('10')" at index 0 closes
  // at 15, so the length is 16, and the arguments run from 10 up to but not including 16.
  filter->filterLen_ = static_cast<uint32_t>(close - curIdx + 1);
  // The leaf's own name has the length of the one just matched, so this is the character that
  // ended the name: the '(' or a blank before it.
  const auto argsFrom = static_cast<uint32_t>(curIdx + filter->filterName_.size());
  const auto argsTo = static_cast<uint32_t>(close + 1);
  TRACE(LibHbaseApi, Debug, "cur %d %d %d\n", curIdx, argsFrom, argsTo);
  if (int err = getFilterArguments(str, len, &filter->args_, argsFrom, argsTo)) {
    TRACE(LibHbaseApi, Err, "Error extracting filter : %s(%d)", STRERROR(err), err);
    return nullptr;
  }
  return filter;
}

// Pointers returned earlier by getFilterMsg are invalid after this.
void VeskCFilter::releaseFilterMsg() { retFilterMsg_.reset(); }

FilterMsg* VeskCFilter::serializeProtoBuf(const google::protobuf::MessageLite& state) {
  auto envelope = std::make_unique<FilterMsg>();
  // Eight lower-case hex digits, padded with zeros: KeyOnlyFilter gives "be2b7415". The name
  // itself is not put in the envelope.
  envelope->set_id(StringPrintf("%08x", hashCode_));
  envelope->set_serializedstate(state.SerializeAsString());
  // Replaces and frees an envelope kept earlier.
  retFilterMsg_ = std::move(envelope);
  return retFilterMsg_.get();
}

void VeskCFilter::print() const {
  // The name is printed with an explicit length, so it need not end in a null character.
  std::fprintf(stderr, "Filter: name=%.*s:%d, numArgs=%d, len=%d\n",
               static_cast<int>(filterName_.size()), filterName_.data(),
               static_cast<int>(filterName_.size()), numArgs(), static_cast<int>(filterLen_));
}

// ---- Filters of filters -------------------------------------------------------------------------

namespace {

constexpr uint32_t kFilterListId = 0xa42ebf64;
constexpr uint32_t kSkipFilterId = 0xf3df8d05;
constexpr uint32_t kWhileMatchId = 0xa96ebe5a;

// A copy of the member's envelope, which the member then drops: once the whole tree is built only
// its root holds one.
bool CopyEnvelope(VeskCFilter& member, FilterMsg* into) {
  // The pointer leads into the member's own envelope, so the copy has to be made before the
  // release below.
  const FilterMsg* inner = member.getFilterMsg();
  if (inner == nullptr) {
    TRACE(LibHbaseApi, Err, "ERROR:Could not retrieve the inner filter message");
    return false;
  }
  *into = *inner;
  member.releaseFilterMsg();
  return true;
}

}  // namespace

// Members must not be null. The loop goes over filtList_ because `members` has been moved from by
// then.
FilterList::FilterList(uint32_t opType, std::vector<std::unique_ptr<VeskCFilter>> members)
    : VeskCFilter("FilterList", kFilterListId), opType_(opType), filtList_(std::move(members)) {
  for (const auto& member : filtList_) setDepthOver(*member);
}

FilterMsg* FilterList::getFilterMsg() {
  if (FilterMsg* cached = cachedFilterMsg()) return cached;
  FilterListProto state;
  // Every value other than kAllMustPass counts as "one must pass".
  state.set_operator_(opType_ == kAllMustPass ? FilterListProto::MUST_PASS_ALL
                                              : FilterListProto::MUST_PASS_ONE);
  TRACE(LibHbaseApi, Debug, "FilterList: %d filters", filtList_.size());
  for (const auto& member : filtList_) {
    // Members are added in list order, and one failure fails the list. Members already copied have
    // dropped their envelopes by then and build them again on another call.
    if (!CopyEnvelope(*member, state.add_filters())) return nullptr;
  }
  return serializeProtoBuf(state);
}

SkipFilter::SkipFilter(bool filterRow, std::unique_ptr<VeskCFilter> wrapped)
    : VeskCFilter("SkipFilter", kSkipFilterId),
      filterRow_(filterRow),
      skipsFilter_(std::move(wrapped)) {
  // Uses the field, as `wrapped` is null after the move; the filter passed in must not be null.
  setDepthOver(*skipsFilter_);
}

FilterMsg* SkipFilter::getFilterMsg() {
  if (FilterMsg* cached = cachedFilterMsg()) return cached;
  SkipFilterProto state;
  if (!CopyEnvelope(*skipsFilter_, state.mutable_filter())) return nullptr;
  return serializeProtoBuf(state);
}

WhileFilter::WhileFilter(bool filterAllRemaining, std::unique_ptr<VeskCFilter> wrapped)
    : VeskCFilter("WhileMatchFiter", kWhileMatchId),
      filterAllRemaining_(filterAllRemaining),
      whilesFilter_(std::move(wrapped)) {
  setDepthOver(*whilesFilter_);
}

// Building recurses through the wrapped filter, so its failure makes this one null too, with
// nothing kept.
FilterMsg* WhileFilter::getFilterMsg() {
  if (FilterMsg* cached = cachedFilterMsg()) return cached;
  WhileMatchFilterProto state;
  if (!CopyEnvelope(*whilesFilter_, state.mutable_filter())) return nullptr;
  return serializeProtoBuf(state);
}

}  // namespace vesk::fs
