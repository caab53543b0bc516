/*
 * Settles whose rights a call runs with, turns exceptions into the status it answers, and looks up
 * procedures by id.
 */
#include "standin/cluster/service.h"

#include <cstdio>

namespace vesk::fs::standin {

// A ticket without the right to impersonate overrides the claim: uid 0 claimed with a ticket for
// uid 500 runs as 500.
void Call::Identify(const CredentialsMsg& claimed) {
  Require(claimed.has_uid() && !claimed.gids().empty(), "credentials with a user and a group");
  const CredentialsMsg& trusted = ticket && !mayImpersonate ? *ticket : claimed;
  caller = {trusted.uid(), {trusted.gids().begin(), trusted.gids().end()}};
  identified = true;
}

int Call::StatusOf(const std::function<void()>& body) const {
  try {
    // Checked before `body`, so a call without a ticket is not even parsed.
    FailIf(cluster.options.secure && !ticket, EPERM);
    body();
    return 0;
  } catch (const Failure& failure) {
    return failure.status;
  } catch (const BadRequest& reason) {
    fprintf(stderr, "standin-cluster: %s refuses call %u.%u: %s\n", machine->name.c_str(), program,
            procedure, reason.what());
    return EINVAL;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

const Service::Procedure* Service::Find(uint16_t id) const {
  const auto found = procedures_.find(id);
  return found == procedures_.end() ? nullptr : &found->second;
}

}  // namespace vesk::fs::standin
