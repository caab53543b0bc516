#include "rowformat/field_path.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/text.h"

namespace vesk::fs {
namespace {

bool IsDelimiter(char c) { return c == '.' || c == '[' || c == ']'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int32_t IndexDifference(StringRef a, StringRef b) {
  return std::clamp<int64_t>(StringToNum(a) - StringToNum(b), INT32_MIN, INT32_MAX);
}

}  // namespace

int JsonFieldNameParser::GetNextField(PathSegment* segment) {
  if (peeked_) {
    *segment = *peeked_;
    peeked_.reset();
    return 0;
  }
  size_t end = position_;
  if (atIndex_) {
    while (end < path_.size() && IsDigit(path_[end])) ++end;
    if (end == path_.size() || path_[end] != ']') return EINVAL;
    isEntireArray_ = end == position_;
    return TakeSegment(end, end + 1, segment);
  }
  isEntireArray_ = false;
  while (end < path_.size() && !IsDelimiter(path_[end])) ++end;
  if (end == position_ && !path_.empty()) return EINVAL;
  return TakeSegment(end, end, segment);
}

int JsonFieldNameParser::TakeSegment(size_t end, size_t delimiter, PathSegment* segment) {
  const StringRef name = path_.substr(position_, end - position_);
  if (delimiter == path_.size()) {
    hasMoreFields_ = false;
    *segment = {name, JsonFieldTypeScalar};
    return 0;
  }
  if (path_[delimiter] != '.' && path_[delimiter] != '[') return EINVAL;
  atIndex_ = path_[delimiter] == '[';
  position_ = delimiter + 1;
  *segment = {name, atIndex_ ? JsonFieldTypeArray : JsonFieldTypeDoc};
  return 0;
}

int JsonFieldNameParser::PeekNextField(PathSegment* segment) {
  if (int err = GetNextField(segment)) return err;
  peeked_ = *segment;
  return 0;
}

int JsonFieldNameComparator::CanIncludeField(StringRef path, StringRef within, bool* canInclude,
                                             int32_t* compareResult) {
  JsonFieldNameParser pathParser(path);
  JsonFieldNameParser withinParser(within);
  while (true) {
    PathSegment inner;
    PathSegment outer;
    if (pathParser.GetNextField(&inner) || withinParser.GetNextField(&outer)) return EINVAL;
    const int order = inner.name.compare(outer.name);
    if (order == 0 && !inner.isLast() && !outer.isLast()) continue;
    *canInclude = order == 0 && outer.isLast();
    if (!*canInclude) *compareResult = order != 0 ? order : -1;
    return 0;
  }
}

int JsonFieldNameComparator::Compare(StringRef a, StringRef b, int32_t* compareResult) {
  JsonFieldNameParser parserA(a);
  JsonFieldNameParser parserB(b);
  for (bool atIndexes = false;;) {
    PathSegment x;
    PathSegment y;
    if (parserA.GetNextField(&x) || parserB.GetNextField(&y)) return EINVAL;
    int32_t order = atIndexes ? IndexDifference(x.name, y.name) : x.name.compare(y.name);
    if (order == 0) order = x.type - y.type;
    if (order != 0 || x.isLast()) {
      *compareResult = order;
      return 0;
    }
    atIndexes = x.type == JsonFieldTypeArray;
  }
}

int64_t StringToNum(StringRef text) { return LeadingNumber(text); }

uint32_t StringToIndex(StringRef text) { return std::min<uint64_t>(StringToNum(text), UINT32_MAX); }

uint32_t CommonLen(StringRef a, StringRef b) { return std::ranges::mismatch(a, b).in1 - a.begin(); }

}  // namespace vesk::fs
