#pragma once

#include "base/mutex.h"

namespace vesk::fs {

// Guards the stores, the ticket-file state and the cluster options of every Security object.
// Only the log writer's lock is taken under it.
Mutex& security_mtx();

}  // namespace vesk::fs
