#pragma once

#include "standin/cluster/service.h"

namespace vesk::fs::standin::streams {

// The table server's update-and-get of documents: a row's put or delete under a condition, as
// topic metadata and cursors are written.
void AddConditionalPutProcedures(Service& service);

}  // namespace vesk::fs::standin::streams
