// Conditions on rows, as clients send them in a FilterMsg: whether a row exists, whether its key
// matches a pattern or begins with a prefix, how a document field compares with a value, how many
// rows a scan has still to accept, and lists of these.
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
  // Counts a row that passed and went to the client.
  virtual void Accept(const tables::TabletRows& /*rows*/, std::string_view /*key*/) {}
  // Writes what Accept counted into `filter`, the message this was parsed from, so that the
  // client sends it back with its next page; false when there is nothing to write.
  virtual bool Restate(FilterMsg& /*filter*/) const { return false; }
};

}  // namespace vesk::fs::standin::streams
