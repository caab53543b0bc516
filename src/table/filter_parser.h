// Turns one filter string into a tree of filter objects, and that tree into the one envelope that
// gets and scans carry to the table server.
//
// The string is a sequence of terms (a name and its parenthesised arguments) joined by the
// operators OR and AND and prefixed by SKIP and WHILE, which bind tightest, then AND, then OR;
// parentheses group. Operators count only in upper case, between blanks or parentheses. Two
// filters with no AND or OR between them are refused, at the second one.
//
// A tree is at most a hundred filters deep: a term is one, each list, skip or while-match one more.
//
// A serializer belongs to one get or scan, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "table/filter_objects.h"

namespace vesk::fs {

class FilterMsg;

class FilterSerializer {
 public:
  // The string needs no terminating NUL. It is read only by parseFilter and must live until then.
  FilterSerializer(const char* filter, uint32_t len) : parseArray(filter), parseArrayLen(len) {}
  ~FilterSerializer();
  FilterSerializer(const FilterSerializer&) = delete;
  FilterSerializer& operator=(const FilterSerializer&) = delete;

  // Parses the whole string and keeps the tree. Returns the root's envelope, which the root owns,
  // or null when the string is no filter or the envelope cannot be built.
  FilterMsg* parseFilter();
  // After a parse that made a tree: its envelope, built again if it was released.
  FilterMsg* getFilterMsg();
  // Drops the envelope, which only a request needs.
  void releaseFilterMsg();

 private:
  const char* parseArray;
  uint32_t parseArrayLen;
  std::unique_ptr<VeskCFilter> topFilter;
};

}  // namespace vesk::fs
