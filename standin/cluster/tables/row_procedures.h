#pragma once

#include "standin/cluster/service.h"

namespace vesk::fs::standin::tables {

// The procedures of the table server that write and read rows.
void AddTableRowProcedures(Service& service);

}  // namespace vesk::fs::standin::tables
