/*
 * Stores the security options of each cluster as text and converts them to numbers only when they
 * are read. ParseClusterOptions splits a key=value word, and SetClusterOption looks the name up in
 * a table, checks the value and stores it. A getter that finds no record falls back on the table's
 * default. The getters give no option value until the parsing flag is set, which SetClusterOption
 * does itself. The flag is atomic and read without a lock, while the records are guarded by
 * security_mtx.
 */
#include "security/cluster_options.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vesk::fs {
namespace {

enum ClusterConfValueType { boolType, intType, strType };

struct ClusterConfEntryType {
  ClusterConfValueType type;
  const char* name;
  const char* defaultValue;
};

// Indexed by ClusterConfKeyType.
constexpr ClusterConfEntryType ClusterOptionTable[OpMaxKeyType] = {
    {boolType, "secure", "false"},         {intType, "radiHttpsPort", "7443"},
    {boolType, "kerberosEnable", "false"}, {boolType, "disableReplayDetection", "false"},
    {strType, "radiPrincipal", ""},
};

constexpr uint32_t MAX_PORT_NO = 65535;

// The position in the table is the key itself, so the table must keep the order of the enum:
// "KERBEROSENABLE" matches entry 2, which is UseKerberoseKey.
std::optional<ClusterConfKeyType> FindOption(std::string_view name) {
  for (int key = 0; key < OpMaxKeyType; ++key) {
    if (EqualsIgnoreCase(name, ClusterOptionTable[key].name)) return ClusterConfKeyType(key);
  }
  return std::nullopt;
}

// -1 for a value that is not a number or a boolean of the option's type.
int ConvertValueToInt(ClusterConfKeyType key, std::string_view value) {
  const ClusterConfValueType type = ClusterOptionTable[key].type;
  if (type == boolType && EqualsIgnoreCase(value, "true")) return 1;
  if (type == boolType && EqualsIgnoreCase(value, "false")) return 0;
  // A string option ends here, and so does a boolean that is neither word, such as "yes".
  if (type != intType) return -1;
  const auto port = static_cast<uint32_t>(LeadingNumber(value));
  // 65535 is still accepted; 65536 gives -1.
  return port <= MAX_PORT_NO ? static_cast<int>(port) : -1;
}

// String options are let through before the conversion, which would give -1 for them.
bool IsValidValue(ClusterConfKeyType key, std::string_view value) {
  return ClusterOptionTable[key].type == strType || ConvertValueToInt(key, value) >= 0;
}

int RefuseNullArgument() {
  SecurityLog(kSecurityFailure, "Invalid Option. Either clusterName or key or value is NULL\n");
  return EINVAL;
}

int RefuseOption(const char* clusterName, const char* key, const char* value) {
  SecurityLog(kSecurityFailure, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
  return EINVAL;
}

}  // namespace

// The pointer leads into the map, so the caller must go on holding security_mtx for as long as it
// uses the text.
const std::string* VeskClusterOptions::GetRecord(const char* clusterName, ClusterConfKeyType key) {
  SecurityLog(kSecurityProgress, "Inside GetRecord, cluster:%s, key:%d\n", clusterName, key);
  const auto record = optionInfo_[key].find(clusterName);
  const bool found = record != optionInfo_[key].end();
  SecurityLog(kSecurityProgress, "%s a record for cluster:%s, key:%d\n",
              found ? "Success: Found" : "Couldn't find", clusterName, key);
  return found ? &record->second : nullptr;
}

int VeskClusterOptions::SetClusterOption(const char* clusterName, const char* key,
                                         const char* value) {
  if (!clusterName || !key || !value) return RefuseNullArgument();
  // This comes before the name is looked up, so even a word that is refused below lets the getters
  // answer from then on.
  SetParsingDone();
  SecurityLog(kSecurityProgress, "Inside SetClusterOption, key:%s value:%s cluster:%s\n", key,
              value, clusterName);
  const std::optional<ClusterConfKeyType> option = FindOption(key);
  if (!option) return RefuseOption(clusterName, key, value);

  // One lock spans the lookup and the insertion. Were it released in between, another thread could
  // store a different value first; emplace would then keep that one while this call still returned
  // 0.
  MutexLock lock(security_mtx());
  if (const std::string* stored = GetRecord(clusterName, *option)) {
    // The values are compared as text without regard to case: "TRUE" after "true" succeeds, but
    // "07443" after "7443" is refused although the number is the same.
    if (EqualsIgnoreCase(*stored, value)) {
      SecurityLog(kSecurityWarning, "Success: record found, the value already set is the same\n");
      return 0;
    }
    SecurityLog(kSecurityFailure,
                "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n",
                key, value, clusterName);
    return EINVAL;
  }
  // Checking before storing means that a bad value leaves no record behind, so a later valid one
  // can still be set.
  if (!IsValidValue(*option, value)) return RefuseOption(clusterName, key, value);
  try {
    optionInfo_[*option].emplace(clusterName, value);
  } catch (const std::bad_alloc&) {
    SecurityLog(kSecurityFailure, "Not enough memory\n");
    return ENOMEM;
  }
  SecurityLog(kSecurityProgress, "Success SetClusterOption, key:%s value:%s cluster:%s\n\n", key,
              value, clusterName);
  return 0;
}

int VeskClusterOptions::GetClusterOption(const char* clusterName, const char* key, char* value,
                                         int n) {
  if (!clusterName || !key || !value) return RefuseNullArgument();
  if (!IsParsingDone()) {
    SecurityLog(kSecurityFailure, "Error: GetClusterOption called without parsing Conf file\n");
    return EINVAL;
  }
  const std::optional<ClusterConfKeyType> option = FindOption(key);
  if (!option) {
    SecurityLog(kSecurityFailure, "Invalid Key, cluster:%s, key:%s\n", clusterName, key);
    return EINVAL;
  }

  MutexLock lock(security_mtx());
  const std::string* stored = GetRecord(clusterName, *option);
  if (!stored) {
    SecurityLog(kSecurityProgress, "GetClusterOption: No value set, returning defaultValue\n\n");
  }
  // The text may belong to the map, so the lock has to last until the copy below is made.
  const char* text = stored ? stored->c_str() : ClusterOptionTable[*option].defaultValue;
  // The terminating null counts too: the default "7443" needs 5 bytes, and a buffer of 4 gets
  // ENOMEM with nothing written.
  const int required = static_cast<int>(strlen(text)) + 1;
  if (n < required) {
    SecurityLog(kSecurityFailure, "The size of buffer provided = %d is less than required = %d\n",
                n, required);
    return ENOMEM;
  }
  memcpy(value, text, required);
  SecurityLog(kSecurityProgress, "GetClusterOption: Success, value=%s\n\n", value);
  return 0;
}

int VeskClusterOptions::GetRadiPrincipal(const char* clusterName, char* value, int n) {
  return GetClusterOption(clusterName, ClusterOptionTable[RadiPrincipalKey].name, value, n);
}

// Gives -1 for a failure as well as for a value that does not convert. The key is used as an index
// without a check, so callers pass a real option; `caller` only serves the log message.
int VeskClusterOptions::GetIntValueFor(const char* caller, const char* clusterName,
                                       ClusterConfKeyType key) {
  if (!clusterName) {
    SecurityLog(kSecurityFailure, "%s Error: clusterName is NULL\n", caller);
    return -1;
  }
  if (!IsParsingDone()) {
    SecurityLog(kSecurityFailure, "Error: GetIntValue called without parsing Conf file\n");
    return -1;
  }
  MutexLock lock(security_mtx());
  const std::string* stored = GetRecord(clusterName, key);
  // A default takes the same conversion as a stored value, so "false" becomes 0 and "7443" becomes
  // 7443.
  return ConvertValueToInt(key, stored ? stored->c_str() : ClusterOptionTable[key].defaultValue);
}

int VeskClusterOptions::GetIntValue(const char* clusterName, ClusterConfKeyType key) {
  // OpMaxKeyType is the number of options and has no table entry, so it must not get through to
  // the lookup.
  return key < OpMaxKeyType ? GetIntValueFor(__func__, clusterName, key) : -1;
}

// Comparing with 1 turns the -1 of a failed lookup into false, as in the two methods below.
bool VeskClusterOptions::IsSecurityEnabled(const char* clusterName) {
  return GetIntValueFor(__func__, clusterName, SecurityKey) == 1;
}

bool VeskClusterOptions::IsUseKerberoseEnabled(const char* clusterName) {
  return GetIntValueFor(__func__, clusterName, UseKerberoseKey) == 1;
}

bool VeskClusterOptions::IsReplayDetectionDisabled(const char* clusterName) {
  return GetIntValueFor(__func__, clusterName, DisableReplayDetectionKey) == 1;
}

int VeskClusterOptions::GetRadiHttpsPort(const char* clusterName) {
  return GetIntValueFor(__func__, clusterName, RadiHttpsPortKey);
}

int ParseClusterOptions(const char* clusterName, const char* opt) {
  if (!clusterName || !opt) {
    SecurityLog(kSecurityFailure, "Invalid Option. Either clusterName or Option is NULL\n");
    return EINVAL;
  }
  // The first equals sign divides the word, so a value may contain others: "radiPrincipal=a=b"
  // stores "a=b".
  const char* equals = strchr(opt, '=');
  if (!equals) {
    SecurityLog(kSecurityFailure, "Invalid Option: %s for cluster: %s\n", opt, clusterName);
    return EINVAL;
  }
  // The temporary string with the name lives until the call returns, and the value is simply the
  // rest of `opt`, which already ends in a null.
  return Security::GetSecurityInstance()->clusterOptions().SetClusterOption(
      clusterName, std::string(opt, equals).c_str(), equals + 1);
}

void SetClusterConfParsingDone() {
  Security::GetSecurityInstance()->clusterOptions().SetParsingDone();
}

}  // namespace vesk::fs
