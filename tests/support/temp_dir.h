#pragma once

#include <string>
#include <string_view>

namespace vesk::fs::test {

// A fresh directory that is removed, with its contents, when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file below the directory, making its parents, and returns its full path.
  std::string Write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

// The contents of a local file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vesk::fs::test
