/*
 * Formats the wall clock as local time; 56789 microseconds are 567 units of 100 and print as
 * "0567".
 */
#include "base/time_stamp.h"

#include <ctime>

#include "base/clock.h"
#include "base/string_printf.h"

namespace vesk::fs {

std::string TimeStamp() {
  const timeval now = WallTimeval();
  tm local = {};
  localtime_r(&now.tv_sec, &local);
  return StringPrintf("%04d-%02d-%02d %02d:%02d:%02d,%04ld", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_usec / 100);
}

}  // namespace vesk::fs
