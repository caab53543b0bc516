#pragma once

#include "standin/cluster/cluster.h"

namespace vesk::fs::standin {

// Starts the transport, gives the servers their addresses and serves their programs from then on.
// Once for the process; throws when it cannot listen.
void StartServing(Cluster& cluster);

}  // namespace vesk::fs::standin
