#pragma once

#include <span>

#include "standin/cluster/commands.h"
#include "standin/cluster/service.h"

namespace vesk::fs::standin::streams {

// The procedures of the stream server: fetches, measures of partitions and consumer groups.
void AddStreamProcedures(Service& service);

// Fetches of message rows and measures of partitions.
void AddFetchProcedures(Service& service);
// The coordinator of consumer groups.
void AddGroupProcedures(Service& service);

// How fetches and groups behave, and what the groups hold.
std::span<const Command> ConsumerCommands();

}  // namespace vesk::fs::standin::streams
