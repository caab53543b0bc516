#pragma once

#include <string>
#include <string_view>

namespace vesk::fs {

// Where the platform is installed: $VESK_HOME, read at each call, or "/opt/vesk".
std::string InstallRoot();

// A file below the root, such as "conf/vesk-clusters.conf", joined with one slash.
std::string InstallPath(std::string_view relative);

}  // namespace vesk::fs
