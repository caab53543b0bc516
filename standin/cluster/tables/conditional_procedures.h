#pragma once

#include "standin/cluster/service.h"

namespace vesk::fs::standin::tables {

// The table server's conditional writes of plain tables: check-and-put, and the update-and-get
// of several mutations of one row.
void AddConditionalProcedures(Service& service);

}  // namespace vesk::fs::standin::tables
