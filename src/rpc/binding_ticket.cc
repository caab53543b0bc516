#include "rpc/binding_ticket.h"

#include <utility>

#include "security.pb.h"
#include "security/security.h"

namespace vesk::fs {

void BindingTicket::SetCluster(const char* clusterName, ServerKeyType keyType) {
  MutexLock lock(mutex_);
  if (clusterName_) return;
  keyType_ = keyType;
  if (clusterName) clusterName_ = clusterName;
}

std::optional<std::string> BindingTicket::clusterName() const {
  MutexLock lock(mutex_);
  return clusterName_;
}

void BindingTicket::InitTicketAndKey(bool overwrite) {
  if (!overwrite && ticketAndKeyToUse()) return;
  const std::optional<std::string> cluster = clusterName();
  if (!cluster) return;

  // This may read the ticket file, so the lock is not held.
  auto record = std::make_shared<TicketAndKey>();
  Security* security = Security::GetSecurityInstance();
  if (security->GetTicketAndKeyForCluster(keyType_, *cluster, record.get()) != 0) return;

  MutexLock lock(mutex_);
  if (overwrite || !ticketAndKeyToUse_) ticketAndKeyToUse_ = std::move(record);
}

std::shared_ptr<const TicketAndKey> BindingTicket::ticketAndKeyToUse() const {
  MutexLock lock(mutex_);
  return ticketAndKeyToUse_;
}

std::shared_ptr<const TicketAndKey> BindingTicket::GetOrLoad() {
  if (std::shared_ptr<const TicketAndKey> loaded = ticketAndKeyToUse()) return loaded;
  InitTicketAndKey(/*overwrite=*/false);
  return ticketAndKeyToUse();
}

}  // namespace vesk::fs
