#include "stream/message_fetcher.h"

#include "stream/feed_buffer.h"

namespace vesk::fs {}  // namespace vesk::fs
