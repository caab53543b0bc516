// What the crews of tables share.
#pragma once

#include <string>

#include "soak/saboteur.h"

namespace vesk::fs::soak {

// The tablets of `table` split, merge and move from now on, among those of the other tables, and
// table calls fail, lose their replies and are held. While the workers are made.
void AddTable(Saboteur& saboteur, const std::string& table);

}  // namespace vesk::fs::soak
