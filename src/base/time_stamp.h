#pragma once

#include <string>

namespace vesk::fs {

// The local time as plain log lines begin with it, down to units of 100 microseconds:
// "2016-03-01 14:05:09,1234".
std::string TimeStamp();

}  // namespace vesk::fs
