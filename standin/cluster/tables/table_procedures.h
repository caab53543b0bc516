#pragma once

#include "standin/cluster/service.h"

namespace vesk::fs::standin::tables {

// The procedures of the table server: tables, schemas, tablets, and, by AddTableRowProcedures,
// rows.
void AddTableProcedures(Service& service);
// Replicas, upstream sources and gateways.
void AddReplicaProcedures(Service& service);

}  // namespace vesk::fs::standin::tables
