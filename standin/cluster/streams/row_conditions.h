// Conditions on rows, as clients send them in a FilterMsg: whether a row exists, whether its key
// matches a pattern, how a document field compares with a value, and lists of these.
#pragma once

#include <memory>
#include <string_view>

#include "dbfilters.pb.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::streams {

class RowCondition {
 public:
  // Throws BadRequest for a malformed filter or a pattern that does not compile, and
  // Failure(ENOSYS) for kinds that are not served.
  static std::unique_ptr<RowCondition> Parse(const FilterMsg& filter, const tables::Table& table);
  virtual ~RowCondition() = default;

  // Whether the row under `key` in `rows` passes.
  virtual bool Holds(const tables::TabletRows& rows, std::string_view key) const = 0;
};

}  // namespace vesk::fs::standin::streams
