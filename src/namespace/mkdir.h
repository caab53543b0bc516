#pragma once

#include <string_view>

#include "client/fid.h"

namespace vesk::fs {

class TulmClient;
struct MkdirOptions;

// Makes or enters each directory of `path` in turn, starting in `parent`; links are followed. The
// result is that for the last name: 0, or EEXIST if it was there. `*last` is then that directory,
// or of container 0 if the name is something else. Any earlier name like that gives ENOTDIR.
[[nodiscard]] int MkdirsBelow(TulmClient* client, Fid parent, std::string_view path,
                              const MkdirOptions& options, Fid* last);

}  // namespace vesk::fs
