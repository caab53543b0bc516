#pragma once

#include <span>

#include "standin/cluster/commands.h"
#include "standin/cluster/service.h"

namespace vesk::fs::standin::tables {

// The procedures of the table server that write and read rows.
void AddTableRowProcedures(Service& service);
// Increments and appends, of row_updates.cc.
void AddTableUpdateProcedures(Service& service);

// Scripting the statuses of the rows of the next puts, gets, increments and appends, and the room
// of get replies.
std::span<const Command> RowCommands();

}  // namespace vesk::fs::standin::tables
