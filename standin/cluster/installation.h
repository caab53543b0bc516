#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "security/security.h"
#include "standin/cluster/options.h"

namespace vesk::fs::standin {

// The installation root that clients find the cluster by. Several clusters may share one: each
// keeps to its own line of the cluster list and of the ticket files.
class Installation {
 public:
  // Makes the root, points this process's environment at it and, for a secure cluster, draws the
  // keys and writes a ticket for this process's user. Throws when a cluster of the same name runs
  // there.
  explicit Installation(const Options& options);

  void WriteClusterList(std::span<const uint64_t> radis) const;
  void WriteCoreSite(const std::map<std::string, std::string>& properties) const;
  void WriteUserTicket(const TicketTerms& terms) const;

  // Removes the file data and the control socket, which mean nothing once the process has gone.
  void RemoveState() const;

  const std::string& stateDirectory() const { return stateDirectory_; }

 private:
  std::string Path(std::string_view relative) const;
  void MakeKeysAndTickets() const;
  void WriteTicket(const char* file, ServerKeyType keyType, const TicketTerms& terms) const;
  void SetOwnLine(const char* file, const std::string& rest) const;
  void Replace(const char* file, const std::string& contents) const;

  const Options& options_;
  const std::string stateDirectory_;
  const UniqueFd stateLock_;
};

}  // namespace vesk::fs::standin
