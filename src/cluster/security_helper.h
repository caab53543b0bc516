#pragma once

#include <functional>
#include <span>
#include <string>

namespace vesk::fs {

class RpcBinding;
enum ServerKeyType : int;

// Gets a server process its keys and tickets, starting from the RadiKey tickets of the server
// ticket file. Results are 0 or an errno value.
//
// A retrieval asks the RADIs in turn, on the main RPC thread, and ends with EROFS when none is
// left. It asks nobody when the cluster is not secure or what it is after is held already.
class SecurityHelper {
 public:
  // Runs on the caller's dispatch queue, or on the RPC thread when the caller has none. When no
  // RADI is asked, it runs before the call returns.
  using Completion = std::function<void(int err)>;

  // conf/veskserverticket under the installation root.
  static std::string GetServerTicketFileLocation();
  // Loads the server ticket file, which then takes the place of the user ticket file.
  [[nodiscard]] static int LoadVeskServerTicketEntries();
  // Takes from it only the tickets that are not held yet.
  [[nodiscard]] static int AddNewVeskServerTicketEntries();

  [[nodiscard]] static int CheckTicketPresence(const std::string& clusterName,
                                               ServerKeyType keyType);
  [[nodiscard]] static int CheckKeyPresence(ServerKeyType keyType);

  // Makes the VkfsUtilKey key and ticket of the default cluster, without any call. 0 or -1.
  [[nodiscard]] static int PopulateVkfsUtilsTicket(
      const std::string& serverTicketFileLocation = GetServerTicketFileLocation());

  // Fetches the cluster's server key and makes a ServerKey ticket with it. Not on the RPC thread.
  [[nodiscard]] static int PopulateVeskServerKeyAwait(std::span<RpcBinding* const> bindings,
                                                      const std::string& clusterName);
  // The same without waiting. With `checkKeyPresence` it is the key, not the ticket, whose presence
  // makes the call needless.
  static void PopulateVeskServerKey(std::span<RpcBinding* const> bindings,
                                    const std::string& clusterName, bool checkKeyPresence,
                                    Completion done);

  // Fetches a ready-made ticket for the target cluster from the RADIs of the current one.
  static void PopulateVeskServerTicket(std::span<RpcBinding* const> bindings,
                                       const std::string& curClusterName,
                                       const std::string& targetClusterName, ServerKeyType keyType,
                                       Completion done);
};

}  // namespace vesk::fs
