/*
 * Builds paths below an install root that the environment may override: a root of "/a/" and a
 * relative "/b" give "/a/b".
 */
#include "base/install_root.h"

#include <cstdlib>

namespace vesk::fs {

std::string InstallRoot() {
  const char* home = getenv("VESK_HOME");
  return home ? home : "/opt/vesk";
}

std::string InstallPath(std::string_view relative) {
  std::string path = InstallRoot();
  if (!path.ends_with('/')) path += '/';
  if (relative.starts_with('/')) relative.remove_prefix(1);
  return path.append(relative);
}

}  // namespace vesk::fs
