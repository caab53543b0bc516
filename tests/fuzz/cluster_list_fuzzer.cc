// Input: a cluster list, for each of its readers, and a name or list of hosts to look up in it.

#include "cluster/client_conf.h"
#include "cluster/init_params.h"
#include "fuzz/fuzz_target.h"
#include "security/security.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

// An entry that a parser yields must have a name and at least one host. The option look-ups only
// have to return, whatever they answer.
void CheckEntry(const ClusterConfEntry& entry) {
  VESK_CHECK(!entry.name_.empty() && !entry.HostPorts().empty());
  VeskClusterOptions& options = Security::GetSecurityInstance()->clusterOptions();
  options.IsSecurityEnabled(entry.name_.c_str());
  options.GetRadiHttpsPort(entry.name_.c_str());
  // A short buffer, so that the size passed along with it matters.
  char principal[8];
  static_cast<void>(options.GetRadiPrincipal(entry.name_.c_str(), principal, sizeof(principal)));
}

}  // namespace

std::vector<std::string> Seeds() {
  return {JoinParts({"# note\nc1 secure=true h1,10.0.0.1:7222;10.0.0.2 h2:7\n c2 1.2.3.4\n", "C2"}),
          JoinParts({"c3 radiHttpsPort=8443 kerberosEnable=false disableReplayDetection=true "
                     "radiPrincipal=p/q host\n",
                     "gone:1,host:7222,h3"})};
}

void TryInput(std::string_view input) {
  // One directory serves the whole process, and each input writes its list to the same file name.
  static const TempDir directory;
  Parts parts(input);
  const std::string_view list = parts.Next();
  const std::string name(parts.Next());

  // The list is a slice of the input with no NUL after it, so the length is its only end.
  ClusterConfParser parser(list.data(), list.size());
  while (const ClusterConfEntry* entry = parser.GetNextEntry()) CheckEntry(*entry);
  parser.FindEntry(name);

  FCClusterConfParser table(directory.Write("list", list), /*initGT=*/false,
                            /*parseConfOptions=*/false);
  // Dereferenced without a test: even an empty or unreadable list must yield a default entry with
  // a name and a host.
  CheckEntry(*table.GetDefaultClusterEntry());
  table.LookupCluster(name.c_str());
  table.LookupVeskDBCluster(name.c_str());
  // Adding comes after the look-ups, so they see only what the list held. Null is an accepted
  // answer here.
  if (const ClusterConfEntry* entry = table.AddVeskDBCluster(name.c_str())) CheckEntry(*entry);
}

}  // namespace vesk::fs::test
