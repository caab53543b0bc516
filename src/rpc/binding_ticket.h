#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace vesk::fs {

class TicketAndKey;
enum ServerKeyType : int;

// The cluster that a binding's peer belongs to, and the ticket that this process shows there.
//
// Thread-safe: a caller that looks the binding up may name its cluster while it is in use.
class BindingTicket {
 public:
  // Does nothing once the cluster is known. `clusterName` may be null.
  void SetCluster(const char* clusterName, ServerKeyType keyType) EXCLUDES(mutex_);
  std::optional<std::string> clusterName() const EXCLUDES(mutex_);
  ServerKeyType keyType() const { return keyType_; }

  // Loads the user's ticket for the cluster, if there is none yet or with `overwrite`. A failure
  // leaves the old one in place.
  void InitTicketAndKey(bool overwrite) EXCLUDES(mutex_);
  // Null when none is loaded.
  std::shared_ptr<const TicketAndKey> ticketAndKeyToUse() const EXCLUDES(mutex_);
  // The same, after an attempt to load one if there is none.
  std::shared_ptr<const TicketAndKey> GetOrLoad() EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::optional<std::string> clusterName_ GUARDED_BY(mutex_);
  std::atomic<ServerKeyType> keyType_ = {};
  std::shared_ptr<const TicketAndKey> ticketAndKeyToUse_ GUARDED_BY(mutex_);
};

}  // namespace vesk::fs
