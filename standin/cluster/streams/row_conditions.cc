/*
 * Turns a client's filter message into a tree of conditions that can be asked about one row at a
 * time. Parse picks the kind by the filter's id and decodes its state, and the constructors refuse
 * what they cannot evaluate, so that Holds need not check the filter again. Holds changes nothing;
 * Accept, called for a row that passed, moves the page counts on. Restate writes those counts back
 * into the message, and parsing that message again resumes from them.
 */
#include "standin/cluster/streams/row_conditions.h"

#include <regex>
#include <string>
#include <vector>

#include "standin/cluster/failure.h"
#include "standin/cluster/streams/family_document.h"

namespace vesk::fs::standin::streams {
namespace {

// The ids of the kinds served.
constexpr std::string_view kRowFilter = "469dbd04";
constexpr std::string_view kConditionFilter = "8cbdcd12";
constexpr std::string_view kFilterList = "a42ebf64";
constexpr std::string_view kPrefixFilter = "e560ec58";
constexpr std::string_view kPageFilter = "36affe15";
constexpr std::string_view kNullComparator = "8543f5eb";
constexpr std::string_view kRegexComparator = "e2d7ba40";
constexpr std::string_view kDocumentComparator = "45a94888";

// Refuses bytes that are no valid encoding and also a message that lacks a required field, as
// ParseFromString returns false for either.
template <typename Message>
Message ParsedState(const std::string& bytes) {
  Message message;
  Require(message.ParseFromString(bytes), "a filter state that parses");
  return message;
}

// Whether a comparison's outcome, negative, zero or positive, satisfies the relation.
bool Satisfies(CompareOpProto op, int order) {
  // The order is that of the stored value against the filter's: a stored 5 against 3 is positive,
  // which passes GREATER, GREATER_OR_EQUAL and NOT_EQUAL.
  switch (op) {
    case LESS:
      return order < 0;
    case LESS_OR_EQUAL:
      return order <= 0;
    case EQUAL:
      return order == 0;
    case NOT_EQUAL:
      return order != 0;
    case GREATER_OR_EQUAL:
      return order >= 0;
    case GREATER:
      return order > 0;
    case NO_OP:
      return false;
  }
  return false;
}

// EQUAL: the row exists not; NOT_EQUAL: it does.
class RowPresence final : public RowCondition {
 public:
  RowPresence(const tables::Table& table, bool present) : table_(table), present_(present) {}
  bool Holds(const tables::TabletRows& rows, std::string_view key) const override {
    return RowExists(table_, rows, key) == present_;
  }

 private:
  // Held by reference, so the table has to outlive the condition.
  const tables::Table& table_;
  bool present_;
};

// EQUAL: some part of the key matches the pattern; NOT_EQUAL: none does.
class KeyPattern final : public RowCondition {
 public:
  KeyPattern(const std::string& pattern, bool matches) : matches_(matches) {
    try {
      // Assigned in the body and not in the initializer list, so that the error of a bad pattern
      // is caught here and refuses the request.
      pattern_ = std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      Require(false, "a pattern that compiles");
    }
  }
  bool Holds(const tables::TabletRows&, std::string_view key) const override {
    // The search is not anchored: the pattern "b1" matches the key "ab12". A client that means the
    // whole key has to write ^ and $.
    return std::regex_search(key.begin(), key.end(), pattern_) == matches_;
  }

 private:
  std::regex pattern_;
  bool matches_;
};

// A field of one family's document, compared with the only field of an encoded document. A row or
// field that is missing, or a value of another kind, never passes.
class FieldComparison final : public RowCondition {
 public:
  FieldComparison(const tables::Table& table, const ConditionFilterProto& state)
      : table_(table),
        family_(state.familyid()),
        path_(state.fieldpath()),
        op_(state.filtercomparator().compareop()) {
    Require(table.schema.FindFamily(family_) != nullptr, "a family of the table");
    Require(!path_.empty(), "a field path");
    const ComparatorProto& comparator = state.filtercomparator().comparator();
    // Tested before the state is parsed, since another comparator's state would be another
    // message.
    FailIf(comparator.name() != kDocumentComparator, ENOSYS);
    const auto compared = ParsedState<BinaryComparatorProto>(comparator.serializedcomparator());
    // Copied into the member before decoding: `value_` stays in use as long as the condition does,
    // while the local message ends with the constructor.
    comparable_ = compared.comparable();
    const Document* document = DecodePart(arena_, comparable_);
    // The name of this one field is not looked at; `path_` alone says where the row's value lies.
    Require(document && document->numChild() == 1, "a comparison document of one field");
    value_ = document->GetKeyValueAtIndex(0)->value();
    Require(value_ && value_->IsComparable(), "a scalar to compare with");
  }
  bool Holds(const tables::TabletRows& rows, std::string_view key) const override {
    // Holds what is decoded for this one row and goes on return, so `stored` must not be kept
    // beyond the call.
    Arena arena;
    const Document* document = ReadFamily(arena, table_, rows, key, family_);
    const DocValue* stored = document ? document->GetValueAtPath(path_) : nullptr;
    // Returning before Satisfies matters for NOT_EQUAL, which would otherwise be tempting to treat
    // as met by a missing field.
    if (!stored || !stored->IsComparableTo(value_)) return false;
    return Satisfies(op_, stored->CompareTo(value_));
  }

 private:
  const tables::Table& table_;
  int32_t family_;
  std::string path_;
  CompareOpProto op_;
  std::string comparable_;  // The bytes that `value_` refers into.
  Arena arena_;
  const DocValue* value_ = nullptr;
};

class KeyPrefix final : public RowCondition {
 public:
  explicit KeyPrefix(std::string prefix) : prefix_(std::move(prefix)) {}
  bool Holds(const tables::TabletRows&, std::string_view key) const override {
    // An empty prefix passes every key.
    return key.starts_with(prefix_);
  }

 private:
  std::string prefix_;
};

// Passes rows until it has accepted a page of them, over all the pages and tablets of a scan.
class PageCount final : public RowCondition {
 public:
  explicit PageCount(const PageFilterProto& state)
      : pageSize_(state.pagesize()), rowsAccepted_(state.rowsaccepted()) {}
  bool Holds(const tables::TabletRows&, std::string_view) const override {
    // With a page size of 3 and 2 rows accepted, one more row passes; Accept makes the count 3 and
    // the next row fails. Asking does not count, so a row may be asked about repeatedly before it
    // is accepted.
    return rowsAccepted_ < pageSize_;
  }
  void Accept(const tables::TabletRows&, std::string_view) override { ++rowsAccepted_; }
  bool Restate(FilterMsg& filter) const override {
    PageFilterProto state;
    state.set_pagesize(pageSize_);
    state.set_rowsaccepted(rowsAccepted_);
    filter.set_serializedstate(state.SerializeAsString());
    return true;
  }

 private:
  int64_t pageSize_;
  int64_t rowsAccepted_;
};

// Joins its members by "any" for MUST_PASS_ONE and by "all" for any other operator. Members may be
// lists themselves.
class FilterList final : public RowCondition {
 public:
  FilterList(const tables::Table& table, const FilterListProto& state)
      : anyOne_(state.operator_() == FilterListProto::MUST_PASS_ONE) {
    for (const FilterMsg& filter : state.filters()) members_.push_back(Parse(filter, table));
  }
  bool Holds(const tables::TabletRows& rows, std::string_view key) const override {
    for (const auto& member : members_) {
      // The first member that answers `anyOne_` settles it: a pass settles "any", a failure
      // settles "all".
      if (member->Holds(rows, key) == anyOne_) return anyOne_;
    }
    // Reached when no member settled it. An empty list therefore passes every row under "all" and
    // none under "any".
    return !anyOne_;
  }
  // Each member that passed the row counts it.
  void Accept(const tables::TabletRows& rows, std::string_view key) override {
    for (const auto& member : members_) {
      // Asked again because Holds stops at the first deciding member: under "any", a row may have
      // passed by a prefix while a page beside it is already full, and that page must not count
      // it.
      if (member->Holds(rows, key)) member->Accept(rows, key);
    }
  }
  bool Restate(FilterMsg& filter) const override {
    auto state = ParsedState<FilterListProto>(filter.serializedstate());
    bool restated = false;
    for (size_t i = 0; i < members_.size(); ++i) {
      // Members stand in the order of the message's filters, one for each, so the index pairs
      // them; `filter` must be the message this list was parsed from. The |= calls Restate on
      // every member, where || would skip those after the first that wrote.
      restated |= members_[i]->Restate(*state.mutable_filters(static_cast<int>(i)));
    }
    // The members wrote into a decoded copy, so it has to be encoded again to reach `filter`.
    if (restated) filter.set_serializedstate(state.SerializeAsString());
    return restated;
  }

 private:
  bool anyOne_;
  std::vector<std::unique_ptr<RowCondition>> members_;
};

}  // namespace

std::unique_ptr<RowCondition> RowCondition::Parse(const FilterMsg& filter,
                                                  const tables::Table& table) {
  if (filter.id() == kRowFilter) {
    const auto state = ParsedState<RowFilterProto>(filter.serializedstate());
    const CompareOpProto op = state.filtercomparator().compareop();
    // An ordering makes no sense for presence or a pattern, so it is refused as malformed, before
    // the comparator is looked at.
    Require(op == EQUAL || op == NOT_EQUAL, "a row filter that tests for equality");
    const ComparatorProto& comparator = state.filtercomparator().comparator();
    if (comparator.name() == kNullComparator) {
      // The comparison is with null: NOT_EQUAL to null means that the row is there.
      return std::make_unique<RowPresence>(table, op == NOT_EQUAL);
    }
    if (comparator.name() == kRegexComparator) {
      const auto regex = ParsedState<RegexStringComparatorProto>(comparator.serializedcomparator());
      return std::make_unique<KeyPattern>(regex.pattern(), op == EQUAL);
    }
    throw Failure(ENOSYS);
  }
  if (filter.id() == kConditionFilter) {
    return std::make_unique<FieldComparison>(
        table, ParsedState<ConditionFilterProto>(filter.serializedstate()));
  }
  if (filter.id() == kPrefixFilter) {
    return std::make_unique<KeyPrefix>(
        ParsedState<PrefixFilterProto>(filter.serializedstate()).prefix());
  }
  if (filter.id() == kPageFilter) {
    return std::make_unique<PageCount>(ParsedState<PageFilterProto>(filter.serializedstate()));
  }
  if (filter.id() == kFilterList) {
    // The list's constructor calls Parse for each member, so one member of an unserved kind fails
    // the whole filter.
    return std::make_unique<FilterList>(table,
                                        ParsedState<FilterListProto>(filter.serializedstate()));
  }
  throw Failure(ENOSYS);
}

}  // namespace vesk::fs::standin::streams
