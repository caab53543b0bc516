#include "cluster/core_site.h"

#include <tinyxml2.h>

#include "base/install_root.h"
#include "base/local_file.h"
#include "base/text.h"
#include "cluster/init_params.h"

namespace vesk::fs {
namespace {

using Params = TulmClientInitParams;

constexpr int64_t kMaxFuseChunkSize = 256 << 20;

// Options that one word moves away from their default, and that nothing moves back.
constexpr struct {
  const char* name;
  bool Params::* field;
  bool value;
} kSwitches[] = {
    {"fs.vesk.aggregate.writes", &Params::aggregateWrites, false},
    {"fs.vesk.io.remoteonly", &Params::disableLocalIO, true},
    {"fs.vesk.readbuffering", &Params::readBuffering, false},
    {"fs.vesk.server.resolve.user", &Params::resolveUserAtServer, true},
    {"fs.vesk.flush.unaligned", &Params::flushUnaligned, true},
    {"fs.vesk.bind.retries", &Params::bindRetries, true},
    {"fs.vesk.bailout.on.library.mismatch", &Params::bailOutOnLibMismatch, false},
};

constexpr struct {
  const char* name;
  int Params::* field;
} kPositiveNumbers[] = {
    {"fs.vesk.shmpool.size", &Params::memPoolSize},
    {"fs.vesk.slowops.threshold", &Params::slowOpsThreshold},
    {"fs.vesk.rathreads", &Params::maxRAThreads},
};

// The switches and numbers that ApplyToParams and CoreSiteOptions::Apply read beside the tables.
constexpr struct {
  const char* name;
  OptionKind kind;
} kKinds[] = {
    {"fs.vesk.hardmount", OptionKind::kSwitch},
    {"fs.vesk.disable.namecache", OptionKind::kSwitch},
    {"hbase.available", OptionKind::kSwitch},
    {"fs.vesk.threads", OptionKind::kNumber},
    {"fs.vesk.rpc.timeout", OptionKind::kNumber},
    {"fs.vesk.write.idleflush.timeout", OptionKind::kNumber},
    {"fs.vesk.block.size", OptionKind::kPositiveNumber},
    {"dfs.block.size", OptionKind::kPositiveNumber},
    {"fs.vesk.fuseshard.chunksize", OptionKind::kPositiveNumber},
    {"dfs.umaskmode", OptionKind::kPositiveNumber},
    {"dfs.umask", OptionKind::kPositiveNumber},
};

std::string ChildText(const tinyxml2::XMLElement& parent, const char* name) {
  const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
  const char* text = child ? child->GetText() : nullptr;
  return text ? text : "";
}

void ApplyToParams(const ConfProperty& property, Params* params) {
  if (property.value.empty()) return;
  const int number = property.IntNumber();
  for (const auto& [name, field, value] : kSwitches) {
    if (property.Is(name) && property.ValueIs(value ? "true" : "false")) params->*field = value;
  }
  for (const auto& [name, field] : kPositiveNumbers) {
    if (property.Is(name) && number > 0) params->*field = number;
  }

  if (property.Is("fs.vesk.threads")) {
    params->numWriters = number;
  } else if (property.Is("fs.vesk.hardmount")) {
    if (property.ValueIs("false") && !params->hardMountOverridden) params->hardMount = false;
  } else if (property.Is("fs.vesk.rpc.timeout")) {
    if (number >= kMinRpcTimeout && !params->rpcTimeoutOverridden) params->rpcTimeout = number;
  } else if (property.Is("fs.vesk.trace")) {
    params->allTrace = property.value;
  } else if (property.Is("fs.vesk.write.idleflush.timeout")) {
    if (number > 0) params->idleFlusherTimeout = number;
    if (number == 0) params->idleFlusherEnabled = false;
  }
}

}  // namespace

bool ConfProperty::Is(std::string_view propertyName) const {
  return EqualsIgnoreCase(name, propertyName);
}

bool ConfProperty::ValueIs(std::string_view word) const { return EqualsIgnoreCase(value, word); }

int64_t ConfProperty::Number() const { return LeadingNumber(value); }

int ConfProperty::IntNumber() const { return LeadingInt(value); }

bool ConfProperty::IsWholeNumber() const {
  std::string_view digits = value;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

OptionKind CoreSiteOptionKind(std::string_view name) {
  for (const auto& option : kSwitches) {
    if (EqualsIgnoreCase(option.name, name)) return OptionKind::kSwitch;
  }
  for (const auto& option : kPositiveNumbers) {
    if (EqualsIgnoreCase(option.name, name)) return OptionKind::kPositiveNumber;
  }
  for (const auto& [optionName, kind] : kKinds) {
    if (EqualsIgnoreCase(optionName, name)) return kind;
  }
  return OptionKind::kOther;
}

std::vector<ConfProperty> ParseConfProperties(std::string_view xml) {
  tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::COLLAPSE_WHITESPACE);
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return {};
  const tinyxml2::XMLElement* root = document.RootElement();
  if (!root) return {};

  std::vector<ConfProperty> properties;
  for (auto* element = root->FirstChildElement(); element;
       element = element->NextSiblingElement()) {
    ConfProperty property = {ChildText(*element, "name"), ChildText(*element, "value")};
    if (!property.name.empty()) properties.push_back(std::move(property));
  }
  return properties;
}

std::vector<ConfProperty> ReadCoreSiteProperties() {
  std::string xml;
  if (ReadLocalFile(InstallPath("hadoop/hadoop-0.20.2/conf/core-site.xml"), &xml) != 0) return {};
  return ParseConfProperties(xml);
}

void CoreSiteOptions::Apply(const ConfProperty& property, TulmClientInitParams* params) {
  ApplyToParams(property, params);
  const int64_t number = property.Number();

  if (property.Is("fs.vesk.disable.namecache")) {
    if (property.ValueIs("true")) disableNameCache = true;
  } else if (property.Is("fs.vesk.working.dir")) {
    if (!property.value.empty()) workingDir = property.value;
  } else if (property.Is("fs.vesk.block.size") ||
             (property.Is("dfs.block.size") && !chunkSizePresentInConf)) {
    if (number <= 0) return;
    chunkSize = number;
    chunkSizePresentInConf = true;
  } else if (property.Is("fs.vesk.fuseshard.chunksize")) {
    if (number > 0 && number <= kMaxFuseChunkSize) fuseChunkSize = number;
  } else if (property.Is("dfs.umaskmode") || (property.Is("dfs.umask") && !umaskPresentInConf)) {
    if (number <= 0) return;
    globalUmask = property.IntNumber();  // Decimal, even with a leading zero.
    umaskPresentInConf = true;
  } else if (property.Is("hbase.mappingrule.impl")) {
    useVeskTableMappingRules = property.ValueIs("com.vesk.fs.VeskTableMappingRules");
  } else if (property.Is("hbase.available")) {
    hbaseAvailable = property.ValueIs("true");
  } else if (property.Is("hbase.table.namespace.mappings")) {
    tableMappingRules.reset();
    if (property.value.empty() || !useVeskTableMappingRules) return;
    tableMappingRules = std::make_unique<VeskTableMappingRules>(property.value);
    tableMappingRules->dumpAllRules();
  }
}

}  // namespace vesk::fs
