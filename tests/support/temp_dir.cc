/*
 * Makes a uniquely named directory under the system's temporary path and deletes it with the
 * object; Write creates files below it by names that Path builds.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::fs::test {

TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / "vesk-test-XXXXXX") {
  // mkdtemp fills in the six X's in place, so path_ holds the real name from here on.
  if (!mkdtemp(path_.data())) throw std::system_error(errno, std::generic_category(), path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view contents) const {
  const std::filesystem::path file = Path(name);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string ReadFile(const std::string& path) {
  std::ostringstream contents;
  contents << std::ifstream(path, std::ios::binary).rdbuf();
  return contents.str();
}

}  // namespace vesk::fs::test
