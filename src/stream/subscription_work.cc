#include "stream/subscription_work.h"

#include "stream/listener_topic_entry.h"

namespace vesk::fs {}  // namespace vesk::fs
