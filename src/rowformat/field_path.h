// Field paths such as a.b[2].c. There is no quoting: '.', '[' and ']' always delimit.
#pragma once

#include <cstdint>
#include <optional>

#include "base/string_ref.h"

namespace vesk::fs {

// What a segment names, as told by what follows it.
enum JsonFieldNameParserFieldType {
  JsonFieldTypeScalar,  // It is the last.
  JsonFieldTypeDoc,     // A '.' follows.
  JsonFieldTypeArray,   // A '[' follows.
};

struct PathSegment {
  bool isLast() const { return type == JsonFieldTypeScalar; }
  bool operator==(const PathSegment&) const = default;

  StringRef name;  // A key, or the digits of an index; a part of the path's own bytes.
  JsonFieldNameParserFieldType type = JsonFieldTypeScalar;
};

// Walks a path segment by segment. The empty path is one empty segment. A syntax error is EINVAL,
// and is found only when the walk reaches it.
class JsonFieldNameParser {
 public:
  explicit JsonFieldNameParser(StringRef path = {}) : path_(path), hasMoreFields_(!path.empty()) {}
  void Init(StringRef path) { *this = JsonFieldNameParser(path); }
  void Reset() { Init(path_); }

  [[nodiscard]] int GetNextField(PathSegment* segment);
  [[nodiscard]] int PeekNextField(PathSegment* segment);
  void ConsumePeekField() { peeked_.reset(); }

  bool HasMoreFields() const { return peeked_ || hasMoreFields_; }
  // The segment last read was "[]".
  bool isEntireArray() const { return isEntireArray_; }

 private:
  // The next segment ends at `end`, and `delimiter` is where the byte that tells its type is.
  int TakeSegment(size_t end, size_t delimiter, PathSegment* segment);

  StringRef path_;
  size_t position_ = 0;
  bool atIndex_ = false;
  bool isEntireArray_ = false;
  bool hasMoreFields_;
  std::optional<PathSegment> peeked_;
};

// Both return 0, or EINVAL for a malformed path and then leave their outputs alone.
class JsonFieldNameComparator {
 public:
  // Whether `path` is `within` or lies inside it, going by the texts of the segments alone. If not,
  // `compareResult` tells how it compares.
  [[nodiscard]] static int CanIncludeField(StringRef path, StringRef within, bool* canInclude,
                                           int32_t* compareResult);

  // Names sort by their bytes and indexes by their value; a < a.b < a[0].
  [[nodiscard]] static int Compare(StringRef a, StringRef b, int32_t* compareResult);
};

// The decimal number that the text starts with, or 0.
int64_t StringToNum(StringRef text);

// The same as an array index; too large a number reads as the largest index.
uint32_t StringToIndex(StringRef text);

// The length of the common prefix.
uint32_t CommonLen(StringRef a, StringRef b);

}  // namespace vesk::fs
