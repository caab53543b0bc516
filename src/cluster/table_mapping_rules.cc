#include "cluster/table_mapping_rules.h"

#include <regex.h>

#include <algorithm>

#include "base/text.h"
#include "trace/trace.h"

namespace vesk::fs {

class VeskTableMappingRules::Rule {
 public:
  Rule(std::string_view glob, std::string_view uri)
      : glob(glob),
        uri(uri),
        compiled_(regcomp(&pattern_, this->glob.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
  ~Rule() {
    if (compiled_) regfree(&pattern_);
  }

  bool compiled() const { return compiled_; }
  bool Matches(const std::string& text) const {
    return regexec(&pattern_, text.c_str(), 0, nullptr, 0) == 0;
  }

  const std::string glob;
  const std::string uri;

 private:
  regex_t pattern_;
  const bool compiled_;
};

VeskTableMappingRules::VeskTableMappingRules(std::string_view mappingRulesValue) {
  for (std::string_view rule : SplitWords(mappingRulesValue, ",")) {
    const std::vector<std::string_view> parts = SplitWords(rule, ":");
    // "a::b" splits into two words as well, but is not one pattern and one path.
    if (parts.size() != 2 || std::ranges::count(rule, ':') != 1) {
      TRACE(LibHdfsFCClusterconf, Err, "Mapping '%s' is not pattern:path, ignoring", rule);
    } else if (parts[0] == "*") {
      defaultTablePath_ = parts[1];
    } else {
      AddRule(std::string(parts[0]), parts[1]);
    }
  }
}

VeskTableMappingRules::~VeskTableMappingRules() = default;

void VeskTableMappingRules::AddRule(const std::string& glob, std::string_view uri) {
  bool duplicate = false;
  for (const auto& earlier : rules_) {
    if (!earlier->Matches(glob)) continue;
    TRACE(LibHdfsFCClusterconf, Err, "Duplicate mapping %s found, ignoring. Original rule '%s:%s'",
          glob, earlier->glob, earlier->uri);
    duplicate = true;
  }
  if (duplicate) return;

  auto rule = std::make_unique<Rule>(glob, uri);
  if (!rule->compiled()) {
    TRACE(LibHdfsFCClusterconf, Err, "Error compiling regeular expression for %s", glob);
    return;
  }
  rules_.push_back(std::move(rule));
}

std::optional<std::string> VeskTableMappingRules::getTablePath(std::string_view tableName) const {
  const std::string name(tableName);
  for (const auto& rule : rules_) {
    if (rule->Matches(name)) return rule->uri.ends_with('/') ? rule->uri + name : rule->uri;
  }
  if (!defaultTablePath_) return std::nullopt;
  return *defaultTablePath_ + (defaultTablePath_->ends_with('/') ? "" : "/") + name;
}

void VeskTableMappingRules::dumpAllRules() const {
  for (const auto& rule : rules_) {
    TRACE(LibHdfsFCClusterconf, Debug, "MappingRule: %s:%s", rule->glob, rule->uri);
  }
}

}  // namespace vesk::fs
