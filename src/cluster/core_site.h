// The Hadoop-style options file, core-site.xml.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/table_mapping_rules.h"

namespace vesk::fs {

struct TulmClientInitParams;

struct ConfProperty {
  // Both comparisons ignore letter case.
  bool Is(std::string_view propertyName) const;
  bool ValueIs(std::string_view word) const;
  // The decimal number that the value starts with, or 0; held within the range of the type.
  int64_t Number() const;
  int IntNumber() const;
  // Whether the value is all of a decimal number: a sign at most, then digits alone.
  bool IsWholeNumber() const;

  std::string name;
  std::string value;  // Empty when absent.
};

// The kind of value that an option of the file takes, by the name that the library reads it under.
enum class OptionKind {
  kOther,           // Read as text, or not read here.
  kSwitch,          // true or false, in any case; another word changes nothing.
  kNumber,          // Its leading decimal digits, whatever follows them.
  kPositiveNumber,  // Likewise, and changes nothing when below 1.
};
OptionKind CoreSiteOptionKind(std::string_view name);

// The properties in the order of the document; none when it is not well-formed.
std::vector<ConfProperty> ParseConfProperties(std::string_view xml);
// Those of the options file under the installation root; none when it is missing.
std::vector<ConfProperty> ReadCoreSiteProperties();

// The options that every reader of the file understands alike.
struct CoreSiteOptions {
  // Applies a property to these fields and to `params`; one that it does not know changes nothing.
  void Apply(const ConfProperty& property, TulmClientInitParams* params);

  bool disableNameCache = false;
  std::string workingDir;  // As written; empty when not given.
  uint64_t chunkSize = 0;
  bool chunkSizePresentInConf = false;
  uint64_t fuseChunkSize = 2 << 20;
  int globalUmask = 022;
  bool umaskPresentInConf = false;
  bool useVeskTableMappingRules = true;
  bool hbaseAvailable = false;
  std::unique_ptr<VeskTableMappingRules> tableMappingRules;  // Null when there are none.
};

}  // namespace vesk::fs
