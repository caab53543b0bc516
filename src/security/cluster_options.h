#pragma once

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "security/security_mutex.h"

namespace vesk::fs {

enum ClusterConfKeyType {
  SecurityKey,                // "secure"
  RadiHttpsPortKey,           // "radiHttpsPort"
  UseKerberoseKey,            // "kerberosEnable"
  DisableReplayDetectionKey,  // "disableReplayDetection"
  RadiPrincipalKey,           // "radiPrincipal"
  OpMaxKeyType,
};

// The security options of each cluster, as the key=value words of the cluster list give them.
//
// Owned by Security; thread-safe. Option names ignore letter case, cluster names do not. A null
// argument is refused with a message.
class VeskClusterOptions {
 public:
  // The first value given for a cluster stands: EINVAL for a different one, and for an unknown
  // option or an invalid value.
  [[nodiscard]] int SetClusterOption(const char* clusterName, const char* key, const char* value);

  // Copies the value, or the default, into `n` bytes. ENOMEM when it does not fit, EINVAL for an
  // unknown option and before parsing is done.
  [[nodiscard]] int GetClusterOption(const char* clusterName, const char* key, char* value, int n);
  [[nodiscard]] int GetRadiPrincipal(const char* clusterName, char* value, int n);

  // Before parsing is done, these answer false or -1.
  int GetIntValue(const char* clusterName, ClusterConfKeyType key);
  bool IsSecurityEnabled(const char* clusterName);
  bool IsUseKerberoseEnabled(const char* clusterName);
  bool IsReplayDetectionDisabled(const char* clusterName);
  int GetRadiHttpsPort(const char* clusterName);

  bool IsParsingDone() const { return isParsingDone_; }
  void SetParsingDone() { isParsingDone_ = true; }

 private:
  const std::string* GetRecord(const char* clusterName, ClusterConfKeyType key)
      REQUIRES(security_mtx());
  int GetIntValueFor(const char* caller, const char* clusterName, ClusterConfKeyType key);

  using ValueByCluster = std::map<std::string, std::string, std::less<>>;
  std::array<ValueByCluster, OpMaxKeyType> optionInfo_ GUARDED_BY(security_mtx());
  std::atomic<bool> isParsingDone_ = false;
};

// Sets the option that a key=value word names, in the calling thread's instance.
[[nodiscard]] int ParseClusterOptions(const char* clusterName, const char* opt);
void SetClusterConfParsingDone();

}  // namespace vesk::fs
