#pragma once

#include "standin/cluster/service.h"

namespace vesk::fs::standin::streams {

// The procedures of the stream server: fetches, measures of partitions and consumer groups.
void AddStreamProcedures(Service& service);

}  // namespace vesk::fs::standin::streams
