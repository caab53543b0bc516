#pragma once

#include <span>

#include "standin/cluster/commands.h"
#include "standin/cluster/service.h"

namespace vesk::fs::standin::tables {

// Partition listing and the import of spill files and sorted buckets.
void AddBulkImportProcedures(Service& service);

// Scripting import replies and partitions, listing imports and dangling files.
std::span<const Command> BulkImportCommands();

}  // namespace vesk::fs::standin::tables
