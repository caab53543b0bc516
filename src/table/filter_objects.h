// The filter objects of the filter language: one per term of a filter string (a name and its
// parenthesised arguments), and the lists, skips and while-matches that the operators make of them.
// Each object turns itself into the envelope that the table server evaluates.
//
// A tree belongs to the one serializer or request object that made it and is used by one thread at
// a time. No object keeps the filter string: arguments are copied, so the caller's string need
// only live through the parse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_ref.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vesk::fs {

class ComparatorProto;
class FilterComparatorProto;
class FilterMsg;

// The start of a value, as much of it as a debug record shows.
inline constexpr size_t kShownBytes = 64;
inline StringRef Shown(std::string_view text) { return text.substr(0, kShownBytes); }

// Names of the language to the fixed kind ids that the table servers know them by: every filter
// name and every comparator name, thirty in all. Null for a name that is not among them. Filled
// once, on first use, before anything reads it.
const uint32_t* FilterIdOf(std::string_view name);

class VeskCFilter {
 public:
  virtual ~VeskCFilter();
  VeskCFilter(const VeskCFilter&) = delete;
  VeskCFilter& operator=(const VeskCFilter&) = delete;

  // Reads the term that starts at `curIdx` of the string and returns a new filter holding copies
  // of its arguments, or null (with a trace, unless the name is a list, skip, while-match or
  // comparator name).
  static std::unique_ptr<VeskCFilter> extractFilter(const char* str, size_t len, uint32_t curIdx);
  // A new filter of the term kind `id` without arguments; null for the ids of lists, skips,
  // while-matches, comparators and unknown ids.
  static std::unique_ptr<VeskCFilter> createFilter(uint32_t id);
  // Appends the arguments found in [start, end) of the string; 0, or 22 for an argument that runs
  // out of the string.
  static int getFilterArguments(const char* str, size_t len, std::vector<std::string>* args,
                                uint32_t start, uint32_t end);
  // Whether the quote at `idx` opens or closes a quoted text, rather than being the first of a
  // doubled quote.
  static bool isQuoteUnescaped(const char* str, size_t len, uint32_t idx);

  // The envelope, built on first use and kept until releaseFilterMsg; null on failure, which keeps
  // nothing, so that a later call tries again. The filter owns it.
  virtual FilterMsg* getFilterMsg() = 0;
  void releaseFilterMsg();

  // A diagnostic on standard error.
  void print() const;

  // Filters from this one down to its deepest leaf, both counted: 1 for a term.
  uint32_t depth() const { return depth_; }
  std::string_view filterName() const { return filterName_; }
  uint32_t filterLen() const { return filterLen_; }
  uint32_t hashCode() const { return hashCode_; }
  const std::vector<std::string>& args() const { return args_; }

 protected:
  VeskCFilter(std::string_view name, uint32_t id) : filterName_(name), hashCode_(id) {}

  FilterMsg* cachedFilterMsg() const { return retFilterMsg_.get(); }
  // A filter of other filters is one deeper than the deepest of them.
  void setDepthOver(const VeskCFilter& member) { depth_ = std::max(depth_, member.depth_ + 1); }

  // Wraps the state message into the envelope, keeps it and returns it.
  FilterMsg* serializeProtoBuf(const google::protobuf::MessageLite& state);

  // An empty argument, written as two quotes, leaves its field unset.
  const std::string& arg(size_t i) const { return args_[i]; }
  int numArgs() const { return static_cast<int>(args_.size()); }

 private:
  std::unique_ptr<FilterMsg> retFilterMsg_;
  std::string_view filterName_;  // A constant of the name table, never the caller's bytes.
  std::vector<std::string> args_;
  uint32_t filterLen_ = 0;  // From the first character of the name through the closing ')'.
  uint32_t hashCode_;
  uint32_t depth_ = 1;
};

// The two kinds of list, by the opType that the table servers know them by.
inline constexpr uint32_t kAllMustPass = 1;
inline constexpr uint32_t kOneMustPass = 2;

// Its members, every one of which (kAllMustPass) or one of which (kOneMustPass) must pass.
class FilterList final : public VeskCFilter {
 public:
  FilterList(uint32_t opType, std::vector<std::unique_ptr<VeskCFilter>> members);
  FilterMsg* getFilterMsg() override;

 private:
  uint32_t opType_;
  std::vector<std::unique_ptr<VeskCFilter>> filtList_;
};

// Skips a whole row when any cell of it fails the wrapped filter.
class SkipFilter final : public VeskCFilter {
 public:
  SkipFilter(bool filterRow, std::unique_ptr<VeskCFilter> wrapped);
  FilterMsg* getFilterMsg() override;
  bool filterRow() const { return filterRow_; }

 private:
  bool filterRow_;
  std::unique_ptr<VeskCFilter> skipsFilter_;
};

// Ends the scan at the first row that fails the wrapped filter.
class WhileFilter final : public VeskCFilter {
 public:
  WhileFilter(bool filterAllRemaining, std::unique_ptr<VeskCFilter> wrapped);
  FilterMsg* getFilterMsg() override;
  bool filterAllRemaining() const { return filterAllRemaining_; }

 private:
  bool filterAllRemaining_;
  std::unique_ptr<VeskCFilter> whilesFilter_;
};

// The scalar arguments, by one rule: the whole argument is the value, or it is refused. Each
// returns 0, or -1 (with a trace of what is wrong) for text that is not such a value.
// true or false, in any mix of cases.
int getBool(std::string_view text, bool* out);
// Decimal digits, no sign, at most 9223372036854775807; empty is 0.
int getLong(std::string_view text, int64_t* out);
// Decimal digits, no sign, at most 2147483647; empty is 0.
int getInt(std::string_view text, int32_t* out);
// A decimal fraction from 0 to 1, such as 0.25, .5 or 1, of at most 20 characters.
int getChance(std::string_view text, float* out);

// One of < <= = != >= >; 0, or 22.
int setCompareOp(FilterComparatorProto* comparison, std::string_view text);
// The index of the first ':' of a comparator argument, or UINT32_MAX when there is none.
uint32_t getComparatorTypeValueSeparator(std::string_view text);
// Fills the comparator from an argument type:value, where the type is binary, binaryprefix,
// regexstring or substring, written whole; 0, or 22.
int setComparatorProto(ComparatorProto* comparator, std::string_view text);

}  // namespace vesk::fs
