#pragma once

#include <span>

#include "standin/cluster/commands.h"

namespace vesk::fs::standin::streams {

// Making streams.
std::span<const Command> StreamCommands();

}  // namespace vesk::fs::standin::streams
