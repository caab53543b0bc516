// The arguments of filter terms: how they are split and unquoted, and how scalars, compare
// operators and comparators are read from them.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/string_printf.h"
#include "dbfilters.pb.h"
#include "table/filter_objects.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Cuts the argument text of a filter term into strings and turns single strings into the values
// that filter messages need. getFilterArguments does the cutting and takes the quotes off; the
// readers below it each work on one finished argument, share no state and trace what they refuse.
// A comparator argument such as binary:abc is split once more, at its colon, and ends up as a name
// and serialized bytes inside a ComparatorProto.
constexpr char kQuote = '\'';

bool IsArgumentGap(char c) { return c == ' ' || c == '\t' || c == '(' || c == ')' || c == ','; }
// Unlike a gap, this leaves out the opening parenthesis: inside an unquoted argument it is
// ordinary text, so a(b stays whole.
bool EndsUnquoted(char c) { return c == ' ' || c == '\t' || c == ')' || c == ','; }

// The text between two quotes, with each doubled quote made one.
std::string createUnescapedArgument(const char* str, uint32_t from, uint32_t to) {
  std::string arg;
  arg.reserve(to - from);
  for (uint32_t i = from; i < to; ++i) {
    arg.push_back(str[i]);
    // Relies on the range ending before the closing quote, so that each quote met here begins a
    // pair: it''s becomes it's.
    if (str[i] == kQuote) ++i;  // The second of the pair.
  }
  return arg;
}

// Comparators are made, serialized into their envelope and dropped within one argument's reading.
class Comparator {
 public:
  // The state is serialized at once, so the derived classes can pass a temporary; only its bytes
  // are kept.
  Comparator(uint32_t id, const google::protobuf::MessageLite& state)
      : hashCode_(id), serializedArray_(state.SerializeAsString()) {}
  // setComparatorProto destroys the derived objects through a pointer to this base.
  virtual ~Comparator() = default;
  const std::string& getSerializedArray() const { return serializedArray_; }
  size_t getSerializedLen() const { return serializedArray_.size(); }
  uint32_t hashCode() const { return hashCode_; }

 private:
  uint32_t hashCode_;
  std::string serializedArray_;
};

// These builders pass data and length together, because a view need not end in a zero byte and may
// hold one inside.
BinaryComparatorProto BinaryState(std::string_view value) {
  BinaryComparatorProto state;
  state.set_comparable(value.data(), value.size());
  return state;
}
BinaryPrefixComparatorProto BinaryPrefixState(std::string_view value) {
  BinaryPrefixComparatorProto state;
  state.set_comparable(value.data(), value.size());
  return state;
}
RegexStringComparatorProto RegexState(std::string_view value) {
  RegexStringComparatorProto state;
  state.set_pattern(value.data(), value.size());
  return state;
}
SubstringComparatorProto SubstringState(std::string_view value) {
  SubstringComparatorProto state;
  state.set_substr(value.data(), value.size());
  return state;
}

// The derived comparators differ only in the identifier and the state message they hand to the
// base. The identifier becomes the comparator's name in the envelope.
class BinaryComparator final : public Comparator {
 public:
  explicit BinaryComparator(std::string_view value) : Comparator(0x05f39865, BinaryState(value)) {}
};
class BinaryPrefixComparator final : public Comparator {
 public:
  explicit BinaryPrefixComparator(std::string_view value)
      : Comparator(0xdf087157, BinaryPrefixState(value)) {}
};
class RegexStringComparator final : public Comparator {
 public:
  explicit RegexStringComparator(std::string_view value)
      : Comparator(0xe2d7ba40, RegexState(value)) {}
};
class SubstringComparator final : public Comparator {
 public:
  explicit SubstringComparator(std::string_view value)
      : Comparator(0x0f960e99, SubstringState(value)) {}
};

// Padded to eight digits, so an identifier with a leading zero keeps it.
std::string IdText(uint32_t id) { return StringPrintf("%08x", id); }

}  // namespace

// Looks only at the next character, so it cannot tell the second quote of a pair from a closing
// one; the scan has to step over pairs whole. A quote that ends the text counts as unescaped.
bool VeskCFilter::isQuoteUnescaped(const char* str, size_t len, uint32_t idx) {
  return str != nullptr && (idx + 1 >= len || str[idx + 1] != kQuote);
}

// Appends to `args`, which keeps the arguments already read when a later one gives EINVAL. For the
// text 'a', 10) with both `len` and `end` 8, the quoted a closes at index 2, reading resumes at 4,
// the blank is passed over, and 10 is taken from 5 up to the parenthesis at 7.
int VeskCFilter::getFilterArguments(const char* str, size_t len, std::vector<std::string>* args,
                                    uint32_t start, uint32_t end) {
  TRACE(LibHbaseApi, Debug, "args %d %d\n", start, end);
  uint32_t i = start;
  while (i < end) {
    if (IsArgumentGap(str[i])) {
      ++i;
    } else if (str[i] == kQuote) {
      uint32_t j = i + 1;
      for (;;) {
        if (j >= len) return EINVAL;
        if (str[j] == kQuote) {
          if (isQuoteUnescaped(str, len, j)) break;
          j += 2;
        } else {
          if (j + 1 >= len) return EINVAL;
          ++j;
        }
      }
      // A character glued to the closing quote would be dropped unread: the argument ends there.
      if (j + 1 < end && !EndsUnquoted(str[j + 1])) {
        TRACE(LibHbaseApi, Err,
              "'%s' is followed by '%c': a quoted argument ends at a blank, a comma or the ')'",
              std::string_view(str + i + 1, j - i - 1), str[j + 1]);
        return EINVAL;
      }
      args->push_back(createUnescapedArgument(str, i + 1, j));
      TRACE(LibHbaseApi, Debug, "add1 %d %d\n", i, j);
      // Passes the closing quote and the character after it, which is a separator or lies at or
      // beyond `end`.
      i = j + 2;
    } else {
      uint32_t j = i + 1;
      while (j < len && !EndsUnquoted(str[j])) ++j;
      // An unquoted argument needs an ending character after it; text that runs out first is
      // refused as incomplete.
      if (j >= len) return EINVAL;
      args->emplace_back(str + i, j - i);
      TRACE(LibHbaseApi, Debug, " add2 %d %d\n", i, j);
      i = j + 1;
    }
  }
  return 0;
}

// Takes the words in upper, lower or mixed case, whole. `*out` is left as it was on a refusal.
int getBool(std::string_view text, bool* out) {
  const auto is = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      // Setting this bit turns an ASCII capital into its small letter, and no character other than
      // the two cases of a letter can match one.
      if ((text[i] | 0x20) != word[i]) return false;
    }
    return true;
  };
  if (is("true")) {
    *out = true;
  } else if (is("false")) {
    *out = false;
  } else {
    TRACE(LibHbaseApi, Err, "'%s' is neither true nor false", text);
    return -1;
  }
  return 0;
}

namespace {

// Counts, offsets and versions: decimal digits without a sign, up to `most`, which a larger value
// would reach the server as another number.
int ReadDecimal(std::string_view text, uint64_t most, uint64_t* out) {
  constexpr size_t kMostDigits = 20;
  const auto refuse = [&] {
    TRACE(LibHbaseApi, Err, "'%s' is no number: one is decimal digits without a sign, at most %llu",
          text, most);
    return -1;
  };
  // The length limit counts leading zeros too.
  if (text.size() > kMostDigits) return refuse();
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refuse();
    const uint64_t digit = c - '0';
    // Tests before multiplying, so the value cannot overflow. With `most` 2147483647 and 214748364
    // read so far, a 7 gives the bound 214748364 and passes, while an 8 gives 214748363 and is
    // refused. `most` must be at least 9, or the subtraction would wrap.
    if (value > (most - digit) / 10) return refuse();
    value = value * 10 + digit;
  }
  *out = value;
  return 0;
}

}  // namespace

// `*out` is 0 after a refusal, not the caller's earlier value.
int getLong(std::string_view text, int64_t* out) {
  uint64_t value = 0;
  *out = 0;
  if (ReadDecimal(text, std::numeric_limits<int64_t>::max(), &value) != 0) return -1;
  *out = static_cast<int64_t>(value);
  return 0;
}

// The limit given to ReadDecimal is the largest int32_t, so the narrowing cast cannot change the
// number.
int getInt(std::string_view text, int32_t* out) {
  uint64_t value = 0;
  *out = 0;
  if (ReadDecimal(text, std::numeric_limits<int32_t>::max(), &value) != 0) return -1;
  *out = static_cast<int32_t>(value);
  return 0;
}

int getChance(std::string_view text, float* out) {
  constexpr size_t kMostCharacters = 20;
  size_t digits = 0;
  size_t points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      // Clearing the count makes the test below fail, whatever digits came before.
      digits = 0;
      break;
    }
  }
  // strtof needs a terminated string, which a view does not promise.
  const std::string terminated(text);
  const float chance = digits > 0 && points <= 1 && text.size() <= kMostCharacters
                           ? std::strtof(terminated.c_str(), nullptr)
                           : -1;
  // Written as a negated range, so the -1 of malformed text and values above 1 take the same way
  // out.
  if (!(chance >= 0 && chance <= 1)) {
    TRACE(LibHbaseApi, Err, "'%s' is no chance: one is a decimal fraction from 0 to 1", text);
    return -1;
  }
  *out = chance;
  return 0;
}

// Matches the whole text, so == is refused. The message is left unchanged on EINVAL.
int setCompareOp(FilterComparatorProto* comparison, std::string_view text) {
  if (text == "<") {
    comparison->set_compareop(LESS);
    TRACE(LibHbaseApi, Debug, "CompareOp: LESS");
  } else if (text == "<=") {
    comparison->set_compareop(LESS_OR_EQUAL);
    TRACE(LibHbaseApi, Debug, "CompareOp: LESS_OR_EQUAL");
  } else if (text == "=") {
    comparison->set_compareop(EQUAL);
    TRACE(LibHbaseApi, Debug, "CompareOp: EQUAL");
  } else if (text == "!=") {
    comparison->set_compareop(NOT_EQUAL);
    TRACE(LibHbaseApi, Debug, "CompareOp: NOT_EQUAL");
  } else if (text == ">=") {
    comparison->set_compareop(GREATER_OR_EQUAL);
    TRACE(LibHbaseApi, Debug, "CompareOp: GREATER_OR_EQUAL");
  } else if (text == ">") {
    comparison->set_compareop(GREATER);
    TRACE(LibHbaseApi, Debug, "CompareOp: GREATER");
  } else {
    TRACE(LibHbaseApi, Err, "Invalid compare op: %s", text.substr(0, 2));
    return EINVAL;
  }
  return 0;
}

// The first colon separates, so a value may hold more of them: binary:a:b gives 6, the type binary
// and the value a:b. The largest uint32_t stands for no colon.
uint32_t getComparatorTypeValueSeparator(std::string_view text) {
  const size_t at = text.find(':');
  if (at == std::string_view::npos) {
    TRACE(LibHbaseApi, Err, " %s is not a valid comparator.", text);
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(at);
}

// The type words are matched in lower case only, and the value may be empty. `comparator` is
// written only once a type has matched, so a refusal leaves it unchanged.
int setComparatorProto(ComparatorProto* comparator, std::string_view text) {
  const uint32_t at = getComparatorTypeValueSeparator(text);
  if (at == std::numeric_limits<uint32_t>::max()) {
    TRACE(LibHbaseApi, Err, "No separator found in comparator argument");
    return EINVAL;
  }
  // The type is one of these words, whole: a part of one would be taken for another.
  const std::string_view type = text.substr(0, at);
  const std::string_view value = text.substr(at + 1);
  const auto names = [&](std::string_view word) { return word == type; };
  std::unique_ptr<Comparator> made;
  if (names("binary")) {
    TRACE(LibHbaseApi, Debug, "BinaryComparator: %s", Shown(value));
    made = std::make_unique<BinaryComparator>(value);
  } else if (names("binaryprefix")) {
    TRACE(LibHbaseApi, Debug, "BinaryPrefixComparator: %s", Shown(value));
    made = std::make_unique<BinaryPrefixComparator>(value);
  } else if (names("regexstring")) {
    TRACE(LibHbaseApi, Debug, "RegexStringComparator: %s", Shown(value));
    made = std::make_unique<RegexStringComparator>(value);
  } else if (names("substring")) {
    TRACE(LibHbaseApi, Debug, "SubstringComparator: %s", Shown(value));
    made = std::make_unique<SubstringComparator>(value);
  } else {
    TRACE(LibHbaseApi, Err,
          "Invalid comparator format: '%s' is none of binary, binaryprefix, regexstring and "
          "substring",
          type);
    return EINVAL;
  }
  // The name tells which kind of comparator the bytes belong to; both are taken from the same
  // object so that they agree.
  comparator->set_name(IdText(made->hashCode()));
  comparator->set_serializedcomparator(made->getSerializedArray());
  return 0;
}

}  // namespace vesk::fs
