#include "table/filter_parser.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "dbfilters.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

enum class Operator { kLeftParen, kOr, kAnd, kSkip, kWhile };

// Filters are built, turned into envelopes and destroyed recursively, and the table servers read
// an envelope tree no deeper than about a hundred levels: a deeper tree is refused before it can
// exhaust the caller's stack.
constexpr uint32_t kMostFilterDepth = 100;

constexpr std::string_view TextOf(Operator op) {
  switch (op) {
    case Operator::kLeftParen:
      return "(";
    case Operator::kOr:
      return "OR";
    case Operator::kAnd:
      return "AND";
    case Operator::kSkip:
      return "SKIP";
    case Operator::kWhile:
      return "WHILE";
  }
  return "";
}

// A smaller number binds tighter. "(" has none: nothing reduces past it.
int PrecedenceOf(Operator op) {
  switch (op) {
    case Operator::kSkip:
    case Operator::kWhile:
      return 1;
    case Operator::kAnd:
      return 2;
    case Operator::kOr:
      return 3;
    case Operator::kLeftParen:
      break;
  }
  return 0;
}

bool hasHigherPriority(Operator a, Operator b) { return PrecedenceOf(a) < PrecedenceOf(b); }

using Filters = std::vector<std::unique_ptr<VeskCFilter>>;
// An operator waiting for its operands, and where it stands in the string.
struct Pending {
  Operator op;
  uint32_t at;
};
using Operators = std::vector<Pending>;

// One parse: the string, and the two stacks from which operators and operands are combined.
class Parse {
 public:
  Parse(const char* str, uint32_t len) : str_(str), len_(len) {}

  // The tree of the whole string, or null.
  std::unique_ptr<VeskCFilter> Run();
  // After Run gave null: where the text stopped being a filter.
  void TraceWhereItStopped() const;

 private:
  bool Is(uint32_t i, char c) const { return i < len_ && str_[i] == c; }
  bool Spells(uint32_t i, std::string_view word) const {
    return i + word.size() < len_ && std::string_view(str_ + i, word.size()) == word;
  }
  // A two-operand operator follows a ')' or a blank; a prefix operator starts the string or
  // follows a blank or a parenthesis. Either is followed by a '(' or a blank. A tab is neither.
  bool OperandOperatorAt(uint32_t i, std::string_view word) const {
    return i >= 1 && Spells(i, word) && (Is(i - 1, ')') || Is(i - 1, ' ')) &&
           (Is(i + word.size(), '(') || Is(i + word.size(), ' '));
  }
  bool PrefixOperatorAt(uint32_t i, std::string_view word) const {
    return Spells(i, word) && (i == 0 || Is(i - 1, ' ') || Is(i - 1, '(') || Is(i - 1, ')')) &&
           (Is(i + word.size(), '(') || Is(i + word.size(), ' '));
  }
  bool checkForOr(uint32_t i) const { return OperandOperatorAt(i, "OR"); }
  bool checkForAnd(uint32_t i) const { return OperandOperatorAt(i, "AND"); }
  bool checkForSkip(uint32_t i) const { return PrefixOperatorAt(i, "SKIP"); }
  bool checkForWhile(uint32_t i) const { return PrefixOperatorAt(i, "WHILE"); }
  std::optional<Operator> OperatorAt(uint32_t i) const;
  // Whether an operand may start at `i`: a filter that follows a whole operand with no AND or OR
  // between them would stand alone, so it is refused where it begins.
  bool OperandMayStart(uint32_t i) const {
    if (!afterOperand_) return true;
    TRACE(LibHbaseApi, Err, "No AND or OR joins the filter at offset %d to the one before it", i);
    TraceMisreadOperator(i);
    return false;
  }
  // Tells of a SKIP or WHILE at `i`, or of a word there that a reader takes for an operator but
  // that is read as a filter where it stands.
  void TraceMisreadOperator(uint32_t i) const;

  bool reduce(Operator op);
  std::unique_ptr<VeskCFilter> popArguments();
  std::unique_ptr<VeskCFilter> PopList(Operator op, uint32_t opType);
  bool PushPopped() {
    const uint32_t at = operators_.back().at;
    std::unique_ptr<VeskCFilter> filter = popArguments();
    if (filter == nullptr) return false;
    if (filter->depth() > kMostFilterDepth) {
      TRACE(LibHbaseApi, Err, "Filter nested deeper than %d levels", kMostFilterDepth);
      reached_ = at;
      return false;
    }
    filters_.push_back(std::move(filter));
    return true;
  }
  std::unique_ptr<VeskCFilter> PopFilter() {
    std::unique_ptr<VeskCFilter> filter = std::move(filters_.back());
    filters_.pop_back();
    return filter;
  }

  const char* str_;
  uint32_t len_;
  // Where the token being read begins; len_ once all were read. A refusal of a filter already read
  // (its arguments, its depth) moves it back to where that filter begins.
  uint32_t reached_ = 0;
  bool afterOperand_ = false;  // The last token ended a term or a parenthesised group.
  Operators operators_;
  Filters filters_;
};

std::optional<Operator> Parse::OperatorAt(uint32_t i) const {
  if (checkForOr(i)) return Operator::kOr;
  if (checkForAnd(i)) return Operator::kAnd;
  if (checkForSkip(i)) return Operator::kSkip;
  if (checkForWhile(i)) return Operator::kWhile;
  return std::nullopt;
}

std::unique_ptr<VeskCFilter> Parse::Run() {
  uint32_t i = 0;
  while (i < len_) {
    reached_ = i;
    const char c = str_[i];
    if (c == '(') {
      if (!OperandMayStart(i)) return nullptr;
      operators_.push_back({Operator::kLeftParen, i});
      ++i;
    } else if (c == ' ' || c == '\t') {
      ++i;
    } else if (const std::optional<Operator> op = OperatorAt(i)) {
      const bool prefix = *op == Operator::kSkip || *op == Operator::kWhile;
      if (prefix && !OperandMayStart(i)) return nullptr;
      if (!reduce(*op)) return nullptr;
      operators_.push_back({*op, i});
      afterOperand_ = false;
      i += TextOf(*op).size();
    } else if (c == ')') {
      if (operators_.empty()) return nullptr;
      while (operators_.back().op != Operator::kLeftParen) {
        if (!PushPopped()) return nullptr;
        if (operators_.empty()) {
          TRACE(LibHbaseApi, Err, "Mismatched parenthesis");
          return nullptr;
        }
      }
      operators_.pop_back();
      afterOperand_ = true;
      ++i;
    } else {
      if (!OperandMayStart(i)) return nullptr;
      std::unique_ptr<VeskCFilter> filter = VeskCFilter::extractFilter(str_, len_, i);
      if (filter == nullptr) {
        TRACE(LibHbaseApi, Err, "Error extracting filter %d", i);
        return nullptr;
      }
      // Its envelope is built now, so that wrong arguments are refused where the term stands; the
      // list that takes it copies the envelope and drops it.
      if (filter->getFilterMsg() == nullptr) {
        TRACE(LibHbaseApi, Err, "The arguments of %s at offset %d are wrong for it",
              filter->filterName(), i);
        return nullptr;
      }
      i += filter->filterLen();
      filters_.push_back(std::move(filter));
      afterOperand_ = true;
    }
  }
  reached_ = len_;
  // An unclosed "(" groups up to the end of the string.
  while (!operators_.empty()) {
    if (!PushPopped()) return nullptr;
  }
  // Operands and operators alternate, so that what is left is the one tree, or nothing.
  if (filters_.size() != 1) return nullptr;
  return PopFilter();
}

void Parse::TraceMisreadOperator(uint32_t i) const {
  if (const std::optional<Operator> op = OperatorAt(i)) {
    TRACE(LibHbaseApi, Err, "%s wraps the filter after it, and joins it to none before it",
          TextOf(*op));
    return;
  }
  const std::string_view rest(str_ + i, len_ - i);
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t()"));
  for (const Operator op : {Operator::kOr, Operator::kAnd, Operator::kSkip, Operator::kWhile}) {
    const std::string_view text = TextOf(op);
    const bool spelt = std::ranges::equal(word, text, [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == b;
    });
    if (!spelt) continue;
    TRACE(LibHbaseApi, Err,
          "'%s' is read as a filter there: an operator is upper case, with a blank (not a tab) "
          "or a parenthesis on either side, and a filter after it",
          word);
    return;
  }
}

void Parse::TraceWhereItStopped() const {
  if (reached_ >= len_) {
    TRACE(LibHbaseApi, Err, "Filter refused at its end, offset %d: %s", len_,
          filters_.empty() && operators_.empty() ? "it holds no filter"
                                                 : "an operator or parenthesis lacks its filter");
    return;
  }
  constexpr size_t kShownToken = 40;
  const std::string_view rest(str_ + reached_, len_ - reached_);
  // A name ends at a blank or a parenthesis; a parenthesis is a token of its own.
  const size_t end = std::max<size_t>(rest.find_first_of(" \t()"), 1);
  TRACE(LibHbaseApi, Err, "Filter refused at offset %d, at the token '%s'", reached_,
        rest.substr(0, std::min(end, kShownToken)));
}

// Combines the pending operators that bind tighter than `op`. Operators of the same precedence
// wait, so that a run of ANDs or ORs becomes one list and prefixes nest from the right.
bool Parse::reduce(Operator op) {
  while (!operators_.empty() && operators_.back().op != Operator::kLeftParen &&
         hasHigherPriority(operators_.back().op, op)) {
    if (!PushPopped()) return false;
  }
  return true;
}

std::unique_ptr<VeskCFilter> Parse::PopList(Operator op, uint32_t opType) {
  const auto missing = [op] {
    if (op == Operator::kOr) {
      TRACE(LibHbaseApi, Err, "Incorrect input string - an OR needs two filters - last one");
    } else {
      TRACE(LibHbaseApi, Err, "Incorrect input string - an AND needs two filters - last one");
    }
    return nullptr;
  };
  // Taken from the top of the stack, last operand first, and turned round once at the end.
  Filters members;
  while (!operators_.empty() && operators_.back().op == op) {
    if (filters_.empty()) return missing();
    members.push_back(PopFilter());
    operators_.pop_back();
  }
  if (filters_.empty()) return missing();
  members.push_back(PopFilter());
  std::reverse(members.begin(), members.end());
  return std::make_unique<FilterList>(opType, std::move(members));
}

std::unique_ptr<VeskCFilter> Parse::popArguments() {
  const Operator op = operators_.back().op;
  switch (op) {
    case Operator::kOr:
      return PopList(op, kOneMustPass);
    case Operator::kAnd:
      return PopList(op, kAllMustPass);
    case Operator::kSkip:
      if (filters_.empty()) {
        TRACE(LibHbaseApi, Err, "Incorrect input string - a SKIP wraps a filter");
        return nullptr;
      }
      operators_.pop_back();
      return std::make_unique<SkipFilter>(/*filterRow=*/true, PopFilter());
    case Operator::kWhile:
      if (filters_.empty()) {
        TRACE(LibHbaseApi, Err, "Incorrect input string - a WHILE wraps a filter");
        return nullptr;
      }
      operators_.pop_back();
      return std::make_unique<WhileFilter>(/*filterAllRemaining=*/true, PopFilter());
    case Operator::kLeftParen:
      if (filters_.empty()) {
        TRACE(LibHbaseApi, Err, "Incorrect Filter String");
        return nullptr;
      }
      operators_.pop_back();
      return PopFilter();
  }
  TRACE(LibHbaseApi, Err, "Incorrect arguments on operStack");
  return nullptr;
}

}  // namespace

FilterSerializer::~FilterSerializer() {
  parseArray = nullptr;
  parseArrayLen = 0;
}

FilterMsg* FilterSerializer::parseFilter() {
  topFilter.reset();
  if (parseArray == nullptr) return nullptr;
  Parse parse(parseArray, parseArrayLen);
  topFilter = parse.Run();
  if (topFilter == nullptr) {
    parse.TraceWhereItStopped();
    return nullptr;
  }
  // A tree whose envelope cannot be built stays, and goes with the serializer.
  return topFilter->getFilterMsg();
}

FilterMsg* FilterSerializer::getFilterMsg() {
  VESK_CHECK(topFilter);
  return topFilter->getFilterMsg();
}

void FilterSerializer::releaseFilterMsg() {
  if (topFilter != nullptr) topFilter->releaseFilterMsg();
}

}  // namespace vesk::fs
