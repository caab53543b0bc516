// File ids as Java writes them: "cid.cinum.uniq". Whatever follows the third number is ignored.
#pragma once

#include <string>
#include <string_view>

#include "client/fid.h"

namespace vesk::fs::jni {

// From the three ints that Java keeps it in.
inline Fid FidOf(uint32_t cid, uint32_t cinum, uint32_t uniq) { return {cid, cinum, uniq}; }

// A path that starts like this names a file by its id.
inline constexpr std::string_view VeskFidPrefix = "/.vesk::fid::";

// Whether `path` is such a name; `*fid` is set only then.
bool getFidFromName(const std::string& path, Fid* fid);

// Returns 0, or EINVAL with a trace.
[[nodiscard]] int createFidFromStr(const std::string& name, Fid* f);

}  // namespace vesk::fs::jni
