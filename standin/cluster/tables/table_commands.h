#pragma once

#include <span>
#include <string>
#include <string_view>

#include "standin/cluster/commands.h"

namespace vesk::fs::standin::tables {

// Making, reshaping and inspecting tables.
std::span<const Command> TableCommands();

// A key as one word: bytes outside printable ASCII, and the backslash, are written \xNN.
std::string EscapedKey(std::string_view key);
// The bytes of such a word. Throws for a malformed escape.
std::string UnescapedKey(std::string_view word);

}  // namespace vesk::fs::standin::tables
