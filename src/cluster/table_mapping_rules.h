#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs {

// Maps the short names of tables to paths. Immutable once built, and so thread-safe.
class VeskTableMappingRules {
 public:
  // Rules of the form pattern:path, separated by commas. A pattern is a POSIX extended regular
  // expression, or "*" for the default directory. Rules that are not valid are logged and skipped.
  explicit VeskTableMappingRules(std::string_view mappingRulesValue);
  ~VeskTableMappingRules();

  // By the first rule that matches anywhere in the name: its path, plus the name when the path ends
  // with "/". Otherwise the name in the default directory, or nothing.
  std::optional<std::string> getTablePath(std::string_view tableName) const;

  void dumpAllRules() const;

 private:
  class Rule;

  void AddRule(const std::string& glob, std::string_view uri);

  std::vector<std::unique_ptr<Rule>> rules_;
  std::optional<std::string> defaultTablePath_;
};

}  // namespace vesk::fs
